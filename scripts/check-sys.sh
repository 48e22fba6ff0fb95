#!/usr/bin/env bash
# Checks the properties Windows and our kernel C++ rules require of brk7audio.sys:
#   usage: check-sys.sh IMAGE [LINK_MAP]
# PE32+ image, native subsystem, not a DLL, WDM driver + NX + dynamic base, no section both
# writable and executable, imports only from the kernel and kernel-mode drivers we may use,
# and (with the linker map) no static constructors or atexit registrations.
set -euo pipefail
image=$1
map=${2:-}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

headers=$("$objdump" -p "$image")
field() { awk -v name="$1" '$1 == name { print $2; exit }' <<<"$headers"; }

[[ $(field Magic) == 020b ]] || fail "not a PE32+ image (Magic $(field Magic))"
[[ $(field Subsystem) == 00000001 ]] || fail "subsystem is $(field Subsystem), not native"
characteristics=$(( $(field Characteristics) ))
(( (characteristics & 0x2000) == 0 )) || fail "image is marked as a DLL"
dll_characteristics=$((16#$(field DllCharacteristics)))
for flag in 0x2000:WDM_DRIVER 0x0100:NX_COMPAT 0x0040:DYNAMIC_BASE; do
  (( (dll_characteristics & ${flag%%:*}) != 0 )) || fail "DllCharacteristics lacks ${flag#*:}"
done

# Section flags: a section with CODE must be READONLY, and no section may be writable code.
while read -r name flags; do
  if [[ $flags == *CODE* && $flags != *READONLY* ]]; then
    fail "section $name is writable and executable"
  fi
done < <("$objdump" -h "$image" | awk '/^ +[0-9]+ /{ name=$2; getline; print name, $0 }')

# Windows compares module names without regard to case.
allowed='^(ntoskrnl\.exe|hal\.dll|portcls\.sys|ks\.sys|usbd\.sys)$'
imports=$(awk '/DLL Name:/ { print $3 }' <<<"$headers")
[[ -n $imports ]] || fail "no imports at all"
while read -r dll; do
  [[ -z $dll || ${dll,,} =~ $allowed ]] || fail "imports from $dll"
done <<<"$imports"

if [[ -n $map ]]; then
  if grep -E '_GLOBAL__sub_I|__cxa_atexit|[^_]atexit' "$map" >/dev/null; then
    fail "static constructors or atexit registrations in the image: $(grep -oE '_GLOBAL__sub_I[A-Za-z0-9_]*|__cxa_atexit|atexit' "$map" | sort -u | tr '\n' ' ')"
  fi
fi

echo "$(basename "$image"): PE32+ native, imports: $(tr '\n' ' ' <<<"$imports")"
if (( failures != 0 )); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all image checks passed"
