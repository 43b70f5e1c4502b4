#!/usr/bin/env bash
# The find bar as a user meets it, and as a screen reader reads it: Quillmere on the demo
# workstation under Xvfb and openbox, in a private D-Bus session with its own accessibility bus,
# driven with xdotool. Ctrl+F, "schmidt" and Enter list the demo's entries whose names hold it
# (find_bar.py reads the list and the status through AT-SPI); Tab to the list and Enter go to the
# first one's container and select it there. A display, bus or window that does not come fails.
# Usage: find_bar.sh PATH/TO/quillmere
set -uo pipefail

bin=${1:?usage: find_bar.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop dbus-run-session dbus-send
need_pyatspi
private_session "$@"

begin_e2e
start_desktop
start_a11y_bus

env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" \
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 HOME="$work" \
  "$bin" >"$work/program.log" 2>&1 &
program_started $!

xdotool key ctrl+f
settle "$app" || fail "the program never became idle after Ctrl+F"
xdotool type --delay 10 "schmidt"
xdotool key Return
settle "$app" || fail "the search never ended"
# The demo's ACME tree holds 148 entries whose names hold "schmidt".
first=$("$python" "$(dirname "$0")/find_bar.py" found schmidt 148) ||
  fail "$(tail -n 20 "$work/program.log")"
name=$(sed -n 1p <<<"$first")
container=$(sed -n 2p <<<"$first")

# To the list past Find and Close; its first row is the current one.
xdotool key Tab Tab Tab Return
settle "$app" || fail "the program never became idle after Enter on an entry"
"$python" "$(dirname "$0")/find_bar.py" went "$name" "$container" ||
  fail "$(tail -n 20 "$work/program.log")"
echo "find bar: 148 entries found for \"schmidt\"; Enter went to $name in $container"
