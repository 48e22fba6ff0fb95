#!/bin/bash
# Runs a Windows program under Wine in a throw-away prefix that belongs to one build tree.
#
#   wine-run.sh PREFIX program.exe [args...]   run a program (creates the prefix on first use)
#   wine-run.sh PREFIX --setup                 only create the prefix and start its servers
#   wine-run.sh PREFIX --shutdown              stop the prefix's Wine server and its X server
#
# The Wine server and Wine's own services are started detached from our stdout/stderr: the first
# Wine process of a session otherwise hands its pipes to services.exe and friends, and CTest then
# waits for those pipes forever. Programs get a private X server (Xvfb): even hidden top-level
# windows need a graphics driver, and Wine's null driver only allows message-only windows.
set -euo pipefail

prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
display_file=$prefix.display   # the X server's display number
prefix_version=2                # of the prefix's set-up in prepare()
xvfb_pid_file=$prefix.xvfb-pid

xvfb_running() {
    [[ -s $display_file && -s $xvfb_pid_file ]] && kill -0 "$(cat "$xvfb_pid_file")" 2>/dev/null
}

start_xvfb() {
    if xvfb_running; then
        return
    fi
    rm -f "$display_file"
    # Xvfb picks a free display and writes its number to fd 3 once it accepts connections.
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 9>&- &
    echo $! >"$xvfb_pid_file"
    for _ in $(seq 300); do
        [[ -s $display_file ]] && return
        sleep 0.1
    done
    echo "wine-run.sh: Xvfb did not start" >&2
    exit 1
}

start_servers() {
    start_xvfb
    export DISPLAY=:$(cat "$display_file")
    # Fails quietly when a server for this prefix is already running.
    setsid -w wineserver -p60 </dev/null >/dev/null 2>&1 9>&- || true
    setsid -w wine wineboot </dev/null >/dev/null 2>&1 9>&-
}

prepare() {
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    # The marker holds the version of the set-up below; a prefix of an older one is made anew.
    if [[ "$(cat "$prefix/.brk7-ready" 2>/dev/null)" != "$prefix_version" ]]; then
        if [[ -d $prefix ]]; then
            WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
        fi
        rm -rf "$prefix"
        start_xvfb
        # No Mono or Gecko download prompt in a test prefix.
        DISPLAY=:$(cat "$display_file") WINEDLLOVERRIDES="mscoree,mshtml=" setsid -w wineboot -i \
            </dev/null >/dev/null 2>&1 9>&-
        # The control panel's dialogs use "MS UI Gothic": the IPA Gothic font stands in for it, as
        # on a Japanese Windows, so that screenshots do not depend on a fallback font.
        DISPLAY=:$(cat "$display_file") setsid -w wine reg add \
            'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
            /v 'MS UI Gothic' /d 'IPAPGothic' /f </dev/null >/dev/null 2>&1 9>&-
        echo "$prefix_version" >"$prefix/.brk7-ready"
    fi
    start_servers
    exec 9>&-
}

shutdown() {
    if [[ -d $prefix ]]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
    fi
    if xvfb_running; then
        kill "$(cat "$xvfb_pid_file")"
    fi
    rm -f "$display_file" "$xvfb_pid_file"
}

case ${1:-} in
    --setup) prepare ;;
    --shutdown) shutdown ;;
    *) prepare; exec wine "$@" ;;
esac
