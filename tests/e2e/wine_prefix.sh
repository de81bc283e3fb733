#!/bin/sh
# wine_prefix.sh: the Wine tests' prefix, made afresh for each test run, and its server.
# Usage: wine_prefix.sh start PREFIX BRASQUEL.EXE | wine_prefix.sh stop PREFIX
set -eu
action=$1
WINEPREFIX=$2
export WINEPREFIX WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES=winedbg.exe=d
unset DISPLAY WAYLAND_DISPLAY

case $action in
start)
    exe=$3
    timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true  # an earlier run's
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # Wine's background processes keep open whatever output they inherit, and
    # CTest would wait for them: a persistent server and the prefix's
    # services get none.
    wineserver -p </dev/null >/dev/null 2>&1
    timeout 120 wineboot -i </dev/null >/dev/null 2>&1
    # One run to start everything a program needs, and to see that it starts:
    # a program Wine cannot start may end with status 0 and print nothing.
    warm_up=$WINEPREFIX/warm-up.txt
    timeout 60 wine "$exe" </dev/null >"$warm_up" 2>&1 || true
    if ! grep -q "BRASQUEL  V 1.0" "$warm_up"; then
        echo "brasquel.exe ne démarre pas sous Wine :" >&2
        cat "$warm_up" >&2
        exit 1
    fi
    ;;
stop)
    timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
