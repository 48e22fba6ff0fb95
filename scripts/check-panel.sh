#!/bin/bash
# Checks the PE facts of brk7asiocpl.exe: a 64-bit GUI-subsystem program (not a DLL) that carries
# the resources the program uses and imports only DLLs every Windows installation has (no
# MinGW runtime DLLs).
#   check-panel.sh OBJDUMP EXE
set -euo pipefail

objdump=$1
image=$2
source "$(dirname "$0")/pe-check-common.sh"
grep -qx $'\tDLL' <<<"$dump" && fail "marked as a DLL"
# "Subsystem 00000002 (Windows GUI)"
grep -qE '^Subsystem\s+00000002' <<<"$dump" || fail "not a GUI-subsystem image: $(grep '^Subsystem' <<<"$dump")"

check_imports '^(kernel32|advapi32|user32|gdi32|gdiplus|msimg32|comctl32|shell32|ole32|oleaut32|setupapi|msvcrt)\.dll$'

# The resources, read back from the file by windres (as a resource script).
windres=${objdump%objdump}windres
resources=$("$windres" --input-format=coff --output-format=rc "$image")
expect() {  # a line of the decompiled script, as an extended regular expression
    grep -qE "$1" <<<"$resources" || fail "no resource: $2"
}
# Styles: popup, visible, no caption (WS_POPUP | WS_VISIBLE | DS_SETFONT); the lists are drop-down
# lists, owner-drawn fixed, with strings (CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS).
expect '^128 14 /\* RT_GROUP_ICON \*/' "icon 128"
expect '^129 MENU' "menu 129"
expect '^  POPUP "File"' "popup File of menu 129"
expect 'MENUITEM "Open\(&O\)", 57664' "menu item Open(&O) 57664"
expect 'MENUITEM "Exit\(&X\)", 57665' "menu item Exit(&X) 57665"
expect '^130 "PNG"' "PNG resource 130"
expect '^131 "PNG"' "PNG resource 131"
expect '^132 2 /\* RT_BITMAP \*/' "bitmap 132"
expect '^133 2 /\* RT_BITMAP \*/' "bitmap 133"
dialog() {  # the lines of one dialog template
    sed -n "/^$1 DIALOGEX/,/^END/p" <<<"$resources"
}
about=$(dialog 100)
panel=$(dialog 101)
grep -q '^STYLE 0x90000040' <<<"$about" || fail "dialog 100: not popup, visible, without caption"
grep -q '^STYLE 0x90000040' <<<"$panel" || fail "dialog 101: not popup, visible, without caption"
grep -qE '^  PUSHBUTTON "", 1000,' <<<"$about" || fail "dialog 100: push button 1000"
for id in 1005 1006 1007 1008; do
    grep -qE "^  LTEXT \"\", $id," <<<"$about" || fail "dialog 100: static text $id"
done
for id in 1000 1001; do
    grep -qE "^  PUSHBUTTON \"\", $id," <<<"$panel" || fail "dialog 101: push button $id"
done
for id in 1002 1003 1004; do
    line=$(grep -E "^  COMBOBOX $id," <<<"$panel" || true)
    style=${line##*, }
    [[ -n $line ]] && (( (style & 0x213) == 0x213 )) || fail "dialog 101: combo box $id [$line]"
done
[[ $(grep -c '^  ' <<<"$about") == 5 ]] || fail "dialog 100 declares other controls"
[[ $(grep -c '^  ' <<<"$panel") == 5 ]] || fail "dialog 101 declares other controls"
if ((failed)); then
    echo "$resources" | head -80 >&2
    exit 1
fi
echo "OK: $(basename "$image") is a GUI program with resources 100, 101, 128-133 and imports [$(echo $imports)]"
