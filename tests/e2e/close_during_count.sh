#!/usr/bin/env bash
# The real program under Xvfb with a window manager (openbox), driven with mouse and keys: it is
# closed through the window manager (Alt+F4) while a subtree count runs and while a long listing
# runs, and each time the process must end within two seconds. A display or window manager that
# cannot start fails the test. Usage: close_during_count.sh PATH/TO/quillmere
# With QM_E2E_SCREENSHOT=FILE.xwd it also keeps a screenshot taken during the count.
set -uo pipefail

bin=${1:?usage: close_during_count.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in Xvfb openbox xdotool xprop xwininfo awk; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
[ -x "$bin" ] || fail "no program at $bin"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- The display and the window manager

Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"

cat >"$work/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
</openbox_config>
XML
openbox --sm-disable --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
  fail "openbox did not start: $(cat "$work/openbox.log")"

# --- Test data: many containers for a long count, one huge container for a long listing

awk 'BEGIN {
  print "dn: o=Big\nobjectClass: organization\n"
  for (c = 0; c < 50000; c++) {
    printf "dn: ou=c%d,o=Big\nobjectClass: organizationalUnit\n\n", c
    printf "dn: cn=d,ou=c%d,o=Big\nobjectClass: device\n\n", c
  }
}' >"$work/count.ldif"
awk 'BEGIN {
  print "dn: o=Big\nobjectClass: organization\n\ndn: ou=Huge,o=Big\nobjectClass: organizationalUnit\n"
  for (d = 0; d < 300000; d++) printf "dn: cn=h%d,ou=Huge,o=Big\nobjectClass: device\n\n", d
}' >"$work/list.ldif"
for tree in count list; do
  printf '[tree BIG]\nsource = %s.ldif\ndefault_context = o=Big\n[connection]\ntree = BIG\nprimary = yes\n' \
    "$tree" >"$work/$tree.ini"
done

# --- Helpers

cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
# Waits until the process has used no CPU for 0.3 s (its start-up listing is over).
settle() {
  for _ in $(seq 1200); do
    local a b
    a=$(cpu "$1")
    sleep 0.3
    b=$(cpu "$1")
    [ -n "$a" ] && [ "$a" = "$b" ] && return 0
  done
  return 1
}
busy() {
  local a b
  a=$(cpu "$1")
  sleep 0.1
  b=$(cpu "$1")
  [ -n "$a" ] && [ -n "$b" ] && [ $((b - a)) -ge 3 ]
}

# Starts the program on a configuration and waits for its window; sets app and wid.
start() {
  QUILLMERE_CLIENT_CONFIG="$work/$1.ini" QT_QPA_PLATFORM=xcb "$bin" >"$work/$1.log" 2>&1 &
  app=$!
  pids+=("$app")
  wid=""
  for _ in $(seq 600); do
    wid=$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -n1)
    [ -n "$wid" ] && break
    kill -0 "$app" 2>/dev/null || fail "$1: the program ended at start-up: $(cat "$work/$1.log")"
    sleep 0.2
  done
  [ -n "$wid" ] || fail "$1: no window appeared"
  xwininfo -id "$wid" | grep -q 'Map State: IsViewable' || fail "$1: the window is not viewable"
  settle "$app" || fail "$1: the program never became idle"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || fail "$1: cannot activate the window"
}

# Closes the window through the window manager while the program works; it must end in 2 s.
close_while_busy() {
  busy "$app" || fail "$1: the operation was over before the close; the test data is too small"
  xdotool key alt+F4
  local start=$SECONDS
  for _ in $(seq 20); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$app" 2>/dev/null; then
    xwininfo -id "$wid" 2>/dev/null | grep -q IsViewable && state="its window still shown" ||
      state="its window is gone"
    fail "$1: the process still runs 2 s after the close ($state)"
  fi
  wait "$app"
  local status=$?
  [ "$status" -eq 0 ] || fail "$1: the program ended with status $status: $(cat "$work/$1.log")"
  echo "ok: $1 closed, the process ended within $((SECONDS - start + 1)) s"
}

# --- Close during a subtree count ("Count Objects in Subtree" clicked)

start count
xdotool mousemove --window "$wid" 272 120 click 1
sleep 0.3
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then xwd -root -silent >"$QM_E2E_SCREENSHOT"; fi
close_while_busy "subtree count"

# --- Close during the listing of a container of 300,000 entries (entered with Down, Ctrl+G)

start list
xdotool mousemove --window "$wid" 100 162 click 1
xdotool key Down ctrl+g
sleep 0.1
close_while_busy "listing"
