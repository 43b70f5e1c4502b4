#!/usr/bin/env bash
# What a screen reader is given by the real program: Quillmere on the demo workstation under Xvfb
# and openbox, its accessibility always on, in a private D-Bus session with its own accessibility
# bus. A click in the container list and Ctrl+R open the report of o=Acme; screen_reader.py then
# reads names, roles, rows and tiles through AT-SPI (pyatspi), as Orca does. A display, window
# manager, bus or window that does not come fails the test. Then Ctrl+K keeps the report in a
# private history and Ctrl+H opens its chart, and screen_reader.py --history reads those.
# Usage: screen_reader.sh PATH/TO/quillmere
set -uo pipefail

bin=${1:?usage: screen_reader.sh PATH/TO/quillmere}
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

env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" \
  QUILLMERE_HISTORY="$work/history.sqlite" \
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 HOME="$work" \
  "$bin" >"$work/program.log" 2>&1 &
program_started $!
open_report o=Acme
settle "$app" || fail "the report never finished counting"

"$python" "$(dirname "$0")/screen_reader.py" || fail "$(tail -n 20 "$work/program.log")"

# The report kept (Ctrl+K) in a private history, and its chart (Ctrl+H).
xdotool windowactivate --sync "$report" >/dev/null 2>&1
xdotool key ctrl+k
settle "$app" || fail "the program never became idle after Ctrl+K"
xdotool key ctrl+h
window '^History of o=Acme$' >/dev/null || fail "Ctrl+H opened no chart"
settle "$app" || fail "the chart never became idle"
"$python" "$(dirname "$0")/screen_reader.py" --history || fail "$(tail -n 20 "$work/program.log")"
