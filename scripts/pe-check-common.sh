# What the user-mode images' checks share; sourced by check-dll.sh and check-panel.sh with
# $objdump and $image set. Failures are collected; finish_checks exits 1 after the last one.
dump=$("$objdump" -p "$image")
failed=0

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

grep -q '^architecture: i386:x86-64' <<<"$("$objdump" -f "$image")" || fail "not an x86-64 image"

# Imports only from the DLLs matched by $1 (lower case, an extended regular expression): DLLs
# every Windows installation has, never a MinGW runtime DLL. Sets $imports.
check_imports() {
    imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
    [[ -n $imports ]] || fail "no imports found"
    local name
    for name in $imports; do
        [[ ${name,,} =~ $1 ]] || fail "imports $name"
    done
}
