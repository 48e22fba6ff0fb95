#!/bin/bash
# Checks the PE facts of brk7asio.dll: a 64-bit DLL that exports exactly the COM server's entry
# points and imports only DLLs every Windows installation has (no MinGW runtime DLLs).
#   check-dll.sh OBJDUMP DLL
set -euo pipefail

objdump=$1
image=$2
source "$(dirname "$0")/pe-check-common.sh"
# The file header's flags are listed one per line after "Characteristics 0x...".
grep -qx $'\tDLL' <<<"$dump" || fail "not marked as a DLL"

# Export names: the lines after "[Ordinal/Name Pointer] Table" look like "	[   0] DllCanUnloadNow".
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllMain DllRegisterServer DllUnregisterServer | sort)
[[ $exports == "$expected" ]] || fail "exports are [$(echo $exports)], expected [$(echo $expected)]"

check_imports '^(kernel32|advapi32|ole32|oleaut32|user32|setupapi|avrt|winmm|msvcrt)\.dll$'

if ((failed)); then
    exit 1
fi
echo "OK: $(basename "$image") exports [$(echo $exports)], imports [$(echo $imports)]"
