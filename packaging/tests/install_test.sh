#!/usr/bin/env bash
# The installer under Wine, in a prefix of its own: the silent install puts every file in place,
# stages the driver package, registers the ASIO driver in the system's ASIO list and (with the
# control panel) names the panel in the setup key and starts it at logon; the silent uninstall then
# leaves the registry and the file system exactly as they were before the install.
#   install_test.sh WINE_RUN PREFIX CERTIFICATE STAGE (INSTALLER PANEL)...
#     STAGE      the installer's payload as the build laid it out
#     PANEL      the control panel program the installer carries, or "none"
# The installers are installed and uninstalled one after the other, each against the first state.
set -euo pipefail
wine_run=$1
prefix=$2
certificate=$3
stage=$4
shift 4

work=$(mktemp -d)
trap '"$wine_run" "$prefix" --shutdown; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
wine_() { "$wine_run" "$prefix" "$@"; }

# The prefix's registry as text and every file of its drive with its hash. The registry files are
# complete only once the Wine server has stopped; key timestamps are left out. Wine rewrites its
# hardware enumeration (device classes and instances, display and network adapters) on every
# start, so those keys are left out as well: nothing of ours can land there under Wine, which has
# no devices to install the driver on.
snapshot() {
    local into=$1
    mkdir -p "$into"
    "$wine_run" "$prefix" --shutdown
    for hive in system.reg user.reg userdef.reg; do
        awk '
            /^\[/ {
                skip = $0 ~ /^\[System\\\\CurrentControlSet\\\\(Control\\\\(Class|DeviceClasses|Video)|Enum)\\\\/ ||
                       $0 ~ /^\[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\NetworkCards[]\\]/
                sub(/\] [0-9]+$/, "]")
            }
            /^#time=/ { next }
            !skip { print }
        ' "$prefix/$hive" >"$into/$hive"
    done
    # The system's catalogue database: Wine makes its folder on first use, Windows always has it.
    (cd "$prefix/drive_c" && find . -type d | sort |
        grep -vx './windows/system32/catroot/{f750e6c3-38ee-11d1-85e5-00c04fc295ee}') >"$into/folders"
    (cd "$prefix/drive_c" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$into/files"
}

# KEY VALUE: the data of a registry value ("(Default)": the key's own), empty when absent. Only
# reg's own "not found" answer means absent: a reg process that failed otherwise (a busy machine
# can make a Wine process fail to start) is tried again, and reported if it keeps failing.
reg_value() {
    local which=(/v "$2") output status attempt
    if [[ $2 == "(Default)" ]]; then which=(/ve); fi
    for attempt in 1 2 3; do
        status=0
        output=$(wine_ reg query "$1" "${which[@]}" 2>&1) || status=$?
        output=${output//$'\r'/}
        if [[ $status == 0 ]]; then
            sed -n 's/^    .*    REG_[A-Z_]*    //p' <<<"$output" | head -n 1
            return
        fi
        if grep -q 'Unable to find the specified registry' <<<"$output"; then return; fi
    done
    echo "reg query '$1' $2 failed (exit code $status): $output" >&2
}

# A fresh prefix: what an earlier run left installed would hide what this one does.
"$wine_run" "$prefix" --shutdown
rm -rf "$prefix"
wine_ --setup
snapshot "$work/before"

# One installer: install, check what it did, uninstall and compare with the first state.
install_and_uninstall() {
    local installer=$1 panel=$2 status published asio_clsid server panel_path logon
    local install_dir="$prefix/drive_c/Program Files/Brennic/KR-7 Driver"
    local windows_install_dir='C:\Program Files\Brennic\KR-7 Driver'
    local with_panel=1
    if [[ $panel == none ]]; then with_panel=0; fi
    echo "--- $(basename "$installer")"
    status=0
    wine_ "$installer" /S || status=$?
    [[ $status == 0 ]] || fail "the silent install ended with exit code $status"

    for file in brk7asio.dll driver/brk7audio.inf driver/brk7audio.sys driver/brk7audio.cat; do
        if ! cmp -s "$stage/$file" "$install_dir/$file"; then fail "$file is not installed as built"; fi
    done
    if [[ $with_panel == 1 ]] && ! cmp -s "$panel" "$install_dir/brk7asiocpl.exe"; then
        fail "brk7asiocpl.exe is not installed as built"
    fi
    [[ -f $install_dir/uninstall.exe ]] || fail "no uninstaller"
    if [[ -f $install_dir/uninstall.exe ]] && ! osslsigncode verify -CAfile "$certificate" -in "$install_dir/uninstall.exe" >/dev/null 2>&1; then
        fail "the uninstaller's signature does not verify against the test certificate"
    fi

    published=$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brennic KR-7 Driver' DriverPackageInf)
    if [[ -z $published ]]; then
        fail "the installer did not record the staged INF"
    elif ! cmp -s "$stage/driver/brk7audio.inf" "$prefix/drive_c/windows/inf/$published"; then
        fail "the system's INF folder does not hold the package's INF as $published"
    fi

    asio_clsid=$(reg_value 'HKLM\SOFTWARE\ASIO\Brennic KR-7 ASIO Driver' CLSID)
    [[ $asio_clsid == "{9EFC924D-7F04-4F06-A155-DAB597562576}" ]] ||
        fail "the system's ASIO list does not name the driver's class (CLSID '$asio_clsid')"
    server=$(reg_value "HKLM\\Software\\Classes\\CLSID\\{9EFC924D-7F04-4F06-A155-DAB597562576}\\InprocServer32" '(Default)')
    [[ ${server,,} == "${windows_install_dir,,}\\brk7asio.dll" ]] || fail "the ASIO driver's class is served by '$server'"

    panel_path=$(reg_value 'HKLM\SOFTWARE\Brennic\KR-7 Driver Setup' ControlPanel)
    logon=$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' 'Brennic KR-7 Control Panel')
    if [[ $with_panel == 1 ]]; then
        [[ $panel_path == "$windows_install_dir\\brk7asiocpl.exe" ]] || fail "the setup key names '$panel_path' as the panel"
        [[ $logon == "\"$windows_install_dir\\brk7asiocpl.exe\" nodialog" ]] || fail "the panel starts at logon as '$logon'"
    else
        [[ -z $panel_path && -z $logon ]] || fail "an installer without the panel names one ('$panel_path', '$logon')"
    fi

    # Uninstall. The uninstaller normally copies itself to the temporary folder, starts the copy and
    # returns at once, and the copy stays until the next restart. Run from a copy outside the prefix
    # with _?= it works in place and returns when done, as a test needs. _?= must come last and
    # unquoted: cmd passes the line as it stands, where Wine would quote an argument with spaces.
    cp "$install_dir/uninstall.exe" "$work/uninstall.exe"
    status=0
    wine_ cmd /c "$(wine_ winepath -w "$work/uninstall.exe" | tr -d '\r') /S _?=$windows_install_dir" || status=$?
    [[ $status == 0 ]] || fail "the silent uninstall ended with exit code $status"

    snapshot "$work/after"
    for part in system.reg user.reg userdef.reg folders files; do
        if ! diff -u "$work/before/$part" "$work/after/$part" >"$work/$part.diff"; then
            fail "the uninstall left $part changed:"
            head -n 60 "$work/$part.diff"
        fi
    done
}

while (($# >= 2)); do
    install_and_uninstall "$1" "$2"
    shift 2
done

if ((failures != 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "install and uninstall: ok"
