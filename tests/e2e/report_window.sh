#!/usr/bin/env bash
# The subtree report as a user opens it: the real program on the demo workstation under Xvfb and
# openbox, driven with xdotool. A click in the container list and Ctrl+R open the report window on
# o=Acme; "Save as…" (Alt+A) with a typed file name writes the CSV, whose totals must be those of
# quillmere-count for the same container; F5 counts again and Esc then closes it. A display,
# window manager or window that does not come fails the test.
# Usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count
# With QM_E2E_SCREENSHOT=FILE.png it also keeps a screenshot of the report window.
set -uo pipefail

bin=${1:?usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
count=${2:?usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop
begin_e2e
start_desktop

# The demo workstation: no configuration of the user.
env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
  HOME="$work" "$bin" >"$work/program.log" 2>&1 &
program_started $!
# The report of the container shown.
open_report o=Acme
settle "$app" || fail "the report never finished counting"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then
  import -window root "$QM_E2E_SCREENSHOT" 2>/dev/null || echo "no screenshot taken"
fi

# Save as…: the file dialog takes a typed name and Enter.
save_report "$work/acme.csv"

expected=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --format csv o=Acme) ||
  fail "quillmere-count failed"
same_as "$work/acme.csv" "$expected" "the saved report differs from quillmere-count's"
# F5 counts again; then, idle, Esc closes the report.
xdotool windowactivate --sync "$report" >/dev/null 2>&1
xdotool key F5
settle "$app" || fail "the refreshed report never finished counting"
xdotool key Escape
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Subtree report of o=Acme$' >/dev/null 2>&1 || break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Subtree report of o=Acme$' >/dev/null 2>&1 &&
  fail "Esc did not close the idle report"
kill -0 "$app" 2>/dev/null || fail "the program ended with the report: $(cat "$work/program.log")"

echo "report window: opened with Ctrl+R, saved $(($(wc -l <"$work/acme.csv") - 1)) rows as quillmere-count prints them"
