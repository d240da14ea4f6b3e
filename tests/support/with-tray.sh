#!/bin/sh
# Runs a command on a private X display that has a notification area.
#
#   with-tray.sh COMMAND [ARGUMENTS...]
#
# Starts Xvfb on a display number it picks itself (so parallel runs never
# collide), starts trayer on it as the tray host, runs the command with
# DISPLAY set and the xcb platform, and ends both afterwards. The command
# waits for the tray itself (QSystemTrayIcon::isSystemTrayAvailable).
# Exits with the command's status.
set -u

work=$(mktemp -d "${TMPDIR:-/tmp}/with-tray.XXXXXX") || exit 1
xvfb_pid=""
tray_pid=""

cleanup() {
    for pid in $tray_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null
    done
    for pid in $tray_pid $xvfb_pid; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number, then a newline, once it accepts clients.
: >"$work/display"
Xvfb -displayfd 3 -screen 0 "${TENDWELL_XVFB_SCREEN:-800x600x24}" -nolisten tcp \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
tries=0
while [ "$(wc -l <"$work/display")" -lt 1 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "with-tray: Xvfb did not start" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
DISPLAY=":$(tr -dc '0-9' <"$work/display")"
export DISPLAY

trayer --edge bottom --align right --widthtype request --height 32 --transparent false \
    --tint 0xdddddd --SetDockType true >"$work/trayer.log" 2>&1 &
tray_pid=$!

# A desktop bus tray host of the caller's session must not stand in for ours.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

"$@"
status=$?
if [ "$status" -ne 0 ] && [ -s "$work/trayer.log" ]; then
    echo "with-tray: trayer said:" >&2
    cat "$work/trayer.log" >&2
fi
exit "$status"
