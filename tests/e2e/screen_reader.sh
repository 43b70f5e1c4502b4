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
for tool in Xvfb openbox xdotool xprop dbus-run-session dbus-send; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
# The system's Python, which the Debian package of pyatspi is for (another one may come first on
# the PATH).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" -c 'import pyatspi' 2>/dev/null ||
  fail "pyatspi is missing for $python (scripts/install-deps installs python3-pyatspi)"

# The rest runs in a D-Bus session of its own, which starts the accessibility bus when asked.
# Its socket goes in a runtime folder of this run's (else it is ~/.cache/at-spi/bus, where a test
# running beside this one puts its own, or removes it).
if [ -z "${QM_E2E_SESSION:-}" ]; then
  runtime=$(mktemp -d)
  trap 'rm -rf "$runtime"' EXIT
  env QM_E2E_SESSION=1 XDG_RUNTIME_DIR="$runtime" dbus-run-session -- "$0" "$@"
  exit $?
fi

# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
begin_e2e
start_desktop
# Qt joins the accessibility bus only when it is there as it starts: it is started first.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >"$work/a11y-bus" 2>&1 || fail "no accessibility bus: $(cat "$work/a11y-bus")"

env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" \
  QUILLMERE_HISTORY="$work/history.sqlite" \
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 HOME="$work" \
  "$bin" >"$work/program.log" 2>&1 &
app=$!
pids+=("$app")
main=$(window '^Quillmere$') || fail "no main window: $(cat "$work/program.log")"
xdotool windowactivate --sync "$main" >/dev/null 2>&1
settle "$app" || fail "the program never became idle"
xdotool mousemove --window "$main" 100 250 click 1
settle "$app" || fail "the program never became idle after the click"
xdotool key ctrl+r
report=$(window '^Subtree report of o=Acme$') || fail "Ctrl+R opened no report window"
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
