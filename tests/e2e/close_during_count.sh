#!/usr/bin/env bash
# The real program under Xvfb with a window manager (openbox), driven with mouse and keys: it is
# closed through the window manager (Alt+F4) while a subtree count runs, while a long listing
# runs, and while a count waits on an LDAP server that has stopped answering (a private slapd,
# frozen with SIGSTOP); each time its window must go within a second and the process must end
# within two (ten under the sanitizers). A display, window manager or server that cannot start
# fails the test.
# Usage: close_during_count.sh PATH/TO/quillmere
# With QM_E2E_SCREENSHOT=FILE.xwd it also keeps a screenshot taken during the count.
set -uo pipefail
# (No "grep -q" after a pipe: it can end the writer early, which pipefail counts as a failure.)

bin=${1:?usage: close_during_count.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop xwininfo awk /usr/sbin/slapd /usr/sbin/slapadd
[ -x "$bin" ] || fail "no program at $bin"

# --- The display and the window manager

begin_e2e
start_desktop

# --- Test data: many containers for a long count, one huge container for a long listing

awk 'BEGIN {
  print "dn: o=Big\nobjectClass: organization\n"
  for (c = 0; c < 50000; c++) {
    printf "dn: ou=c%d,o=Big\nobjectClass: organizationalUnit\n\n", c
    printf "dn: cn=d,ou=c%d,o=Big\nobjectClass: device\n\n", c
  }
}' >"$work/count.ldif"
awk 'BEGIN {
  print "dn: o=Big\nobjectClass: organization\n"
  print "dn: ou=Huge,o=Big\nobjectClass: organizationalUnit\n"
  for (d = 0; d < 300000; d++) printf "dn: cn=h%d,ou=Huge,o=Big\nobjectClass: device\n\n", d
}' >"$work/list.ldif"
for tree in count list; do
  printf '[tree BIG]\nsource = %s.ldif\ndefault_context = o=Big\n' "$tree" >"$work/$tree.ini"
  printf '[connection]\ntree = BIG\nprimary = yes\n' >>"$work/$tree.ini"
done

# --- Helpers

busy() {
  local a b
  a=$(cpu "$1")
  sleep 0.1
  b=$(cpu "$1")
  [ -n "$a" ] && [ -n "$b" ] && [ $((b - a)) -ge 3 ]
}

# Starts the program on a configuration and waits for its window; sets app, wid and log.
start() {
  log="$work/$1.log"
  QUILLMERE_CLIENT_CONFIG="$work/$1.ini" QT_QPA_PLATFORM=xcb "$bin" >"$log" 2>&1 &
  app=$!
  pids+=("$app")
  wid=""
  for _ in $(seq 600); do
    wid=$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -n1)
    [ -n "$wid" ] && break
    kill -0 "$app" 2>/dev/null || fail "$1: the program ended at start-up: $(cat "$log")"
    sleep 0.2
  done
  [ -n "$wid" ] || fail "$1: no window appeared"
  xwininfo -id "$wid" | grep 'Map State: IsViewable' >/dev/null ||
    fail "$1: the window is not viewable"
  settle "$app" || fail "$1: the program never became idle"
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || fail "$1: cannot activate the window"
}

# How long the process may take to end after the close: two seconds; under the sanitizers, whose
# leak check at exit and slower freeing of a large tree take seconds of their own, ten.
limit_ms=2000
if ldd "$bin" 2>/dev/null | grep libasan >/dev/null; then limit_ms=10000; fi

# Waits until the program works on the operation just given, which may start late on a loaded
# machine.
wait_busy() {
  for _ in $(seq 300); do busy "$app" && return 0; done
  fail "$1: the operation did not start, or was over before the close; the test data is too small"
}

# Waits until a request to the frozen server lies unread in its socket: the count waits on it.
request_unread() {
  for _ in $(seq 300); do
    ss -tnH state established "( sport = :$port )" | awk '$1 > 0 { found = 1 } END { exit !found }' &&
      return 0
    sleep 0.1
  done
  return 1
}

# Closes the window through the window manager: the window must go within a second and the
# process must end within the limit.
close_now() {
  xdotool key alt+F4
  local start gone="" now
  start=$(date +%s%N)
  while :; do
    now=$((($(date +%s%N) - start) / 1000000))
    if [ -z "$gone" ] && ! xwininfo -id "$wid" 2>/dev/null | grep IsViewable >/dev/null; then
      gone=$now
    fi
    if ! kill -0 "$app" 2>/dev/null || [ "$now" -ge "$limit_ms" ]; then break; fi
    sleep 0.02
  done
  if [ -z "$gone" ] || [ "$gone" -gt 1000 ]; then
    fail "$1: the window was still shown 1 s after the close"
  fi
  kill -0 "$app" 2>/dev/null && fail "$1: the process still runs $limit_ms ms after the close"
  wait "$app"
  local status=$?
  [ "$status" -eq 0 ] || fail "$1: the program ended with status $status: $(cat "$log")"
  echo "ok: $1: the window went after $gone ms, the process ended after" \
    "$((($(date +%s%N) - start) / 1000000)) ms"
}

# --- Close during a subtree count ("Count Objects in Subtree", by its Alt+S)

start count
xdotool key alt+s
wait_busy "subtree count"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then xwd -root -silent >"$QM_E2E_SCREENSHOT"; fi
close_now "subtree count"

# --- Close during the listing of a container of 300,000 entries (entered with Enter: the keys
# start on ou=Huge, the first container below)

start list
xdotool key Return
wait_busy "listing"
close_now "listing"

# --- Close while a count waits on a server that has stopped answering

awk 'BEGIN {
  print "dn: o=Big\nobjectClass: organization\n"
  for (c = 0; c < 50; c++) printf "dn: ou=c%d,o=Big\nobjectClass: organizationalUnit\n\n", c
}' >"$work/server.ldif"
# shellcheck source=slapd.sh
. "$(dirname "$0")/slapd.sh"
start_slapd "o=Big" ldap ""
printf '[tree BIG]\nsource = ldap://127.0.0.1:%s\ndefault_context = o=Big\ntimeout = 60\n' \
  "$port" >"$work/frozen.ini"
printf '[connection]\ntree = BIG\nprimary = yes\n' >>"$work/frozen.ini"

start frozen
kill -STOP "$server"
# Stopped once every thread has taken the signal; a request sent before would still be answered.
for _ in $(seq 100); do
  [ "$(awk '{ print $3 }' "/proc/$server/stat")" = T ] && break
  sleep 0.05
done
[ "$(awk '{ print $3 }' "/proc/$server/stat")" = T ] || fail "slapd did not stop on SIGSTOP"
# "Count Objects in Subtree": its search now waits for an answer that does not come.
xdotool key alt+s
request_unread || fail "the count sent no request to the frozen server"
close_now "count waiting on a frozen server"
kill -CONT "$server"
