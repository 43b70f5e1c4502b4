# The desktop an end-to-end test runs the program on: Xvfb and the openbox window manager, with
# Alt+F4 closing the active window. Sourced by the tests; they provide $work (a private folder),
# the array pids (processes to end on exit) and fail (says why and exits).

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
