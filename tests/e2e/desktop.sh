# The desktop an end-to-end test runs the program on: Xvfb and the openbox window manager, with
# Alt+F4 closing the active window, and the steps the tests share on it. Sourced by the tests;
# they provide fail (says why and exits) and call begin_e2e first.

# Each tool named must be on the PATH; a missing one fails the test.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
  done
}

# Sets $python to the system's Python, which the Debian package of pyatspi is for (another one
# may come first on the PATH); fails when it cannot import pyatspi.
need_pyatspi() {
  python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  "$python" -c 'import pyatspi' 2>/dev/null ||
    fail "pyatspi is missing for $python (scripts/install-deps installs python3-pyatspi)"
}

# Called as `private_session "$@"`: runs the test again in a D-Bus session of its own, which
# starts the accessibility bus when asked, and ends with its status; inside it, returns. The
# bus's socket goes in a runtime folder of this run's (else it is ~/.cache/at-spi/bus, where a
# test running beside this one puts its own, or removes it).
private_session() {
  [ -n "${QM_E2E_SESSION:-}" ] && return 0
  e2e_runtime=$(mktemp -d)
  trap 'rm -rf "$e2e_runtime"' EXIT
  env QM_E2E_SESSION=1 XDG_RUNTIME_DIR="$e2e_runtime" dbus-run-session -- "$0" "$@"
  exit $?
}

# Qt joins the accessibility bus only when it is there as it starts: it is started first.
start_a11y_bus() {
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >"$work/a11y-bus" 2>&1 || fail "no accessibility bus: $(cat "$work/a11y-bus")"
}

# A private folder ($work), the processes to end on exit ($pids; a frozen one is woken first so
# that it can end), and LeakSanitizer told of the allocations that the desktop's libraries keep
# to the end (libdbus, and any library named in the arguments): no leak of ours.
begin_e2e() {
  work=$(mktemp -d)
  pids=()
  printf 'leak:%s\n' libdbus-1.so "$@" >"$work/lsan.supp"
  export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  trap end_e2e EXIT
}
end_e2e() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

# The visible window whose title matches, waited for up to 30 s; prints its id, fails without.
window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# The CPU time process $1 has used, in clock ticks.
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
# Waits until process $1 has used no CPU for 0.3 s: it has handled what it was given (its start-up
# listing, a click, a new window's first paint).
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

wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep 'window id' >/dev/null; }

# Starts both and exports DISPLAY; fails the test when either cannot start.
start_desktop() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
  for _ in $(seq 100); do xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
  xprop -root >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not answer: $(cat "$work/xvfb.log")"

  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
    '<openbox_config xmlns="http://openbox.org/3.4/rc">' \
    '  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>' \
    '</openbox_config>' >"$work/rc.xml"
  # On a loaded machine openbox has once failed to open a display that answered a moment before:
  # it gets three tries, and a failure says what Xvfb said too.
  local wm
  for _try in 1 2 3; do
    openbox --sm-disable --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
    wm=$!
    pids+=("$wm")
    for _ in $(seq 100); do
      wm_up && break
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.1
    done
    wm_up && break
    kill "$wm" 2>/dev/null
    sleep 0.5
  done
  wm_up || fail "openbox did not start: $(cat "$work/openbox.log"); Xvfb: $(cat "$work/xvfb.log")"
}

# Called with the program's process id once it is started: its main window ($main), waited for,
# active and idle. Sets $app and adds it to the processes to end.
program_started() {
  app=$1
  pids+=("$app")
  main=$(window '^Quillmere$') || fail "no main window: $(cat "$work/program.log")"
  xdotool windowactivate --sync "$main" >/dev/null 2>&1
  settle "$app" || fail "the program never became idle"
}

# A click in the container list (below the top panel), then Ctrl+R: the report window of BASE
# ($report), waited for and active. Whether it has finished counting is the caller's to wait for.
open_report() {
  xdotool mousemove --window "$main" 100 250 click 1
  settle "$app" || fail "the program never became idle after the click"
  xdotool key ctrl+r
  report=$(window "^Subtree report of $1\$") || fail "Ctrl+R opened no report window"
  xdotool windowactivate --sync "$report" >/dev/null 2>&1
}

# "Save as…" (Alt+A) in the active report: the file dialog takes the typed FILE and Enter; fails
# unless FILE is then written.
save_report() {
  xdotool key alt+a
  local dialog
  dialog=$(window '^Save the report$') || fail "Save as… opened no file dialog"
  xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
  settle "$app" || fail "the file dialog never became idle"
  xdotool key ctrl+a
  xdotool type --delay 5 "$1"
  xdotool key Return
  for _ in $(seq 300); do [ -s "$1" ] && break; sleep 0.1; done
  [ -s "$1" ] || fail "the report was not saved to $1"
}

# same_as FILE EXPECTED WHAT: FILE holds EXPECTED, else the test fails saying WHAT with the diff.
same_as() {
  [ "$(cat "$1")" = "$2" ] || fail "$3:
$(diff <(echo "$2") "$1")"
}
