#!/usr/bin/env bash
# The window's way in, with the real program under Xvfb and openbox, driven by keys alone. On the
# demo workstation: the keys start on a row of the container list (Enter goes into it, Backspace
# comes back with it selected: the report that Ctrl+R opens from anywhere names the container
# shown), the menu bar opens by keyboard (Help > Keys, Connection > Connect…) and Esc closes what
# it opened, Ctrl+Q quits. Then, with a tree on a private slapd beside an LDIF tree: switching to
# it and pressing Esc at its password prompt shows no error box, and the window stays on the tree
# it showed. A display, window manager or window that does not come fails the test.
# Usage: way_in.sh PATH/TO/quillmere
# With QM_E2E_SCREENSHOTS=FOLDER it keeps first-start.png and cancelled-switch.png there.
set -uo pipefail

bin=${1:?usage: way_in.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop import /usr/sbin/slapd /usr/sbin/slapadd
[ -x "$bin" ] || fail "no program at $bin"

begin_e2e
start_desktop
export HOME="$work/home"
mkdir -p "$HOME"
unset QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME

shown() { [ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }
# Waits up to 10 s for the window with the title to go.
gone() {
  for _ in $(seq 100); do
    shown "$1" || return 0
    sleep 0.1
  done
  return 1
}
keep_screen() {
  [ -n "${QM_E2E_SCREENSHOTS:-}" ] && import -window root "$QM_E2E_SCREENSHOTS/$1" 2>/dev/null
  return 0
}
start() {
  log="$work/$1.log"
  QT_QPA_PLATFORM=xcb "$bin" >"$log" 2>&1 &
  app=$!
  pids+=("$app")
  main=$(window '^Quillmere$') || fail "$1: no main window: $(cat "$log")"
  xdotool windowactivate --sync "$main" >/dev/null 2>&1
  settle "$app" || fail "$1: the program never became idle"
}
# Ctrl+R, from wherever the focus is: prints the container the report window names, and closes it.
reported() {
  xdotool key ctrl+r
  local report
  report=$(window '^Subtree report of ') || fail "Ctrl+R opened no report window: $(cat "$log")"
  xdotool getwindowname "$report" | sed 's/^Subtree report of //'
  settle "$app"
  xdotool windowactivate --sync "$report" >/dev/null 2>&1
  xdotool key alt+F4
  gone '^Subtree report of ' || fail "the report window did not close"
  xdotool windowactivate --sync "$main" >/dev/null 2>&1
  settle "$app"
}

# --- The first start, on the demo workstation

start demo
keep_screen first-start.png
home=$(reported)
[ "$home" = "o=Acme" ] || fail "the demo opened on $home, not o=Acme"
xdotool key Return
settle "$app"
inside=$(reported)
case "$inside" in
  *.o=Acme) ;;
  *) fail "Enter at the start went to $inside, not into a container of o=Acme: the keys did not start on a row of the container list" ;;
esac
xdotool key BackSpace
settle "$app"
[ "$(reported)" = "o=Acme" ] || fail "Backspace did not go up to o=Acme"
xdotool key KP_Enter
settle "$app"
[ "$(reported)" = "$inside" ] || fail "after Backspace, $inside was not selected (keypad Enter went elsewhere)"

# The menu bar by keyboard, and Esc closing what it opened.
xdotool key alt+h
sleep 0.5
xdotool key k
keys=$(window '^Keys of Quillmere$') || fail "Help > Keys opened nothing"
xdotool windowactivate --sync "$keys" >/dev/null 2>&1
xdotool key Escape
gone '^Keys of Quillmere$' || fail "Esc did not close the keys"
xdotool windowactivate --sync "$main" >/dev/null 2>&1
xdotool key alt+o
sleep 0.5
xdotool key n
dialog=$(window '^Connect to a directory$') || fail "Connection > Connect… opened no dialog"
xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
settle "$app"
xdotool key Escape
gone '^Connect to a directory$' || fail "Esc did not close the connection dialog"
xdotool windowactivate --sync "$main" >/dev/null 2>&1
xdotool key ctrl+q
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "Ctrl+Q did not quit"

# --- A switch whose password prompt is called off

printf '%s\n' 'dn: o=Lab' 'objectClass: organization' '' \
  'dn: cn=ann,o=Lab' 'objectClass: person' 'sn: Ann' 'userPassword: e2e-Pw-31' >"$work/server.ldif"
# shellcheck source=slapd.sh
. "$(dirname "$0")/slapd.sh"
start_slapd "o=Lab" ldap ""
mkdir -p "$HOME/.config/quillmere"
printf '%s\n' 'dn: o=Acme' 'objectClass: organization' '' \
  'dn: ou=Sales,o=Acme' 'objectClass: organizationalUnit' '' >"$HOME/.config/quillmere/acme.ldif"
cat >"$HOME/.config/quillmere/client.ini" <<EOF
[tree ACME]
source = acme.ldif
user = cn=Me.o=Acme
[tree LAB]
source = ldap://127.0.0.1:$port
bind_dn = cn=ann,o=Lab
allow_cleartext_password = yes
[connection]
tree = ACME
primary = yes
[connection]
tree = LAB
EOF
start switch
# Up from the container list to the tree box, and down its list to LAB.
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
settle "$app"
xdotool key Down
prompt=$(window '^Password for LAB') || fail "switching to LAB asked for no password: $(cat "$log")"
xdotool windowactivate --sync "$prompt" >/dev/null 2>&1
settle "$app"
xdotool key Escape
gone '^Password for LAB' || fail "Esc did not close the password prompt"
for _ in $(seq 10); do
  shown '^Fehler$' && fail "calling off the prompt brought an error box"
  sleep 0.2
done
grep -q 'tree LAB: the login was cancelled at the password prompt' "$log" ||
  fail "the log does not say the login was cancelled: $(cat "$log")"
xdotool windowactivate --sync "$main" >/dev/null 2>&1
settle "$app"
keep_screen cancelled-switch.png
[ "$(reported)" = "o=Acme" ] || fail "after the cancelled switch the window is not on ACME's o=Acme"
echo "way in: keys start in the container list, menus open by keyboard, a cancelled switch stays on ACME"
