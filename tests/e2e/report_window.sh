#!/usr/bin/env bash
# The subtree report as a user opens it: the real program on the demo workstation under Xvfb and
# openbox, driven with xdotool. A click in the container list and Ctrl+R open the report window on
# o=Acme; "Save as…" (Alt+A) with a typed file name writes the CSV, whose totals must be those of
# quillmere-count for the same container. A display, window manager or window that does not come
# fails the test.
# Usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count
# With QM_E2E_SCREENSHOT=FILE.png it also keeps a screenshot of the report window.
set -uo pipefail

bin=${1:?usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
count=${2:?usage: report_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in xvfb-run openbox xdotool xprop; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

if [ -z "${QM_E2E_IN_DISPLAY:-}" ]; then
  export QM_E2E_IN_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1280x860x24 -dpi 96" "$0" "$@"
fi

work=$(mktemp -d)
pids=()
printf 'leak:libdbus-1.so\n' >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# Waits up to 30 s for a visible window whose name matches; prints its id.
window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id' >/dev/null && break
  sleep 0.1
done

# The demo workstation: no configuration of the user.
env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
  HOME="$work" "$bin" >"$work/program.log" 2>&1 &
pids+=($!)
main=$(window '^Quillmere$') || fail "no main window: $(cat "$work/program.log")"
xdotool windowactivate --sync "$main" >/dev/null 2>&1
sleep 0.5
# Into the container list (below the top panel), then the report of the container shown.
xdotool mousemove --window "$main" 100 250 click 1
sleep 0.3
xdotool key ctrl+r
report=$(window '^Subtree report of o=Acme$') || fail "Ctrl+R opened no report window"
xdotool windowactivate --sync "$report" >/dev/null 2>&1
sleep 0.5
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then
  import -window root "$QM_E2E_SCREENSHOT" 2>/dev/null || echo "no screenshot taken"
fi

# Save as…: the file dialog takes a typed name and Enter.
xdotool key alt+a
dialog=$(window '^Save the report$') || fail "Save as… opened no file dialog"
xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
sleep 0.3
xdotool key ctrl+a
xdotool type --delay 5 "$work/acme.csv"
xdotool key Return
for _ in $(seq 100); do [ -s "$work/acme.csv" ] && break; sleep 0.1; done
[ -s "$work/acme.csv" ] || fail "the report was not saved to $work/acme.csv"

expected=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --format csv o=Acme) ||
  fail "quillmere-count failed"
[ "$(cat "$work/acme.csv")" = "$expected" ] ||
  fail "the saved report differs from quillmere-count's:
$(diff <(echo "$expected") "$work/acme.csv")"
echo "report window: opened with Ctrl+R, saved $(($(wc -l <"$work/acme.csv") - 1)) rows as quillmere-count prints them"
