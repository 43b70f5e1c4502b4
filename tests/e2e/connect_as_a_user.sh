#!/usr/bin/env bash
# A user's first connection, with the real program under Xvfb and a window manager, driven with
# keys: started with no configuration (the demo workstation), Ctrl+N opens the connection dialog,
# the user types a server (LDAPS, a CA the system does not know), a login and its password, ticks
# "Remember", tests, looks at the certificate and trusts it, and saves. The tree must open with no
# password prompt and no error box, the file must name the trusted certificate and hold no
# password, and after a restart the tree must open again the same way, its password coming from
# the desktop keyring (a private D-Bus session and GNOME Keyring daemon).
# Usage: connect_as_a_user.sh PATH/TO/quillmere
# With QM_E2E_SCREENSHOT=FILE.xwd it keeps a screenshot of the window after the restart.
set -uo pipefail

bin=${1:?usage: connect_as_a_user.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop xwininfo openssl dbus-run-session gnome-keyring-daemon \
  /usr/sbin/slapd /usr/sbin/slapadd
[ -x "$bin" ] || fail "no program at $bin"
# The keyring's session bus is the test's own.
if [ -z "${QM_E2E_OWN_SESSION:-}" ]; then
  QM_E2E_OWN_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi

begin_e2e libglib-2.0.so libsecret-1.so

# A home of its own: no configuration, a keyring that holds nothing yet.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
unset XDG_CONFIG_HOME QUILLMERE_CLIENT_CONFIG
mkdir -p "$XDG_DATA_HOME"
printf 'e2e-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
  fail "the keyring daemon did not start"

start_desktop

# --- A server whose certificate comes from a CA of its own

password=Qm-test-Pw-7731
(
  cd "$work" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=E2E Test CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
    printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile ext.cnf
) >"$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"
printf '%s\n' 'dn: o=Acme' 'objectClass: organization' '' \
  'dn: ou=People,o=Acme' 'objectClass: organizationalUnit' '' \
  'dn: cn=ann,ou=People,o=Acme' 'objectClass: person' 'sn: Ann' "userPassword: $password" \
  >"$work/server.ldif"
# shellcheck source=slapd.sh
. "$(dirname "$0")/slapd.sh"
start_slapd "o=Acme" ldaps "TLSCACertificateFile $work/ca.pem
TLSCertificateFile $work/server.pem
TLSCertificateKeyFile $work/server.key"

# --- Helpers

shown() { [ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }
focus() { xdotool windowfocus --sync "$1" >/dev/null 2>&1; }
# Presses keys until the window with the title has gone (a button may still be disabled).
press_until_gone() {
  local keys=$1 title=$2
  for _ in $(seq 60); do
    shown "$title" || return 0
    xdotool key $keys
    sleep 0.5
  done
  return 1
}
# Starts the program and waits for its window; sets app and log.
start() {
  log="$work/$1.log"
  QT_QPA_PLATFORM=xcb "$bin" >"$log" 2>&1 &
  app=$!
  pids+=("$app")
  wid=$(window '^Quillmere$')
  [ -n "$wid" ] || fail "$1: no window appeared: $(cat "$log")"
}
# After a switch: neither a password prompt nor an error box, for two seconds.
opened_quietly() {
  for _ in $(seq 10); do
    shown '^Password for' && fail "$1: a password prompt appeared"
    shown '^Fehler$' && fail "$1: an error box appeared: $(cat "$log")"
    kill -0 "$app" 2>/dev/null || fail "$1: the program ended: $(cat "$log")"
    sleep 0.2
  done
}

# --- The first connection, made in the dialog

start first
focus "$wid"
xdotool key ctrl+n
dialog=$(window '^Connect to a directory$')
[ -n "$dialog" ] || fail "Ctrl+N opened no connection dialog"
focus "$dialog"
# Keys typed before the dialog has painted and taken the focus are lost on a loaded machine.
settle "$app" || fail "the program never came to rest after opening the dialog"
xdotool type --delay 30 "CORP"
xdotool key Tab
xdotool type --delay 30 "ldaps://127.0.0.1:$port"
xdotool key Tab Tab Tab Tab
xdotool type --delay 30 "cn=ann,ou=People,o=Acme"
xdotool key Tab
xdotool type --delay 30 "$password"
xdotool key Tab space
settle "$app"
# The test meets a certificate it does not trust: "Show certificate…" appears. Each round presses
# Test (its Alt+E; while a test runs the button is Stop, Alt+S, so a press while the dialog was
# busy costs nothing), waits for the program to come to rest, then presses Alt+C once: pressed
# again while the view opens, it would be its Cancel.
cert=""
for _ in $(seq 10); do
  xdotool key alt+e
  sleep 1
  settle "$app"
  xdotool key alt+c
  for _ in $(seq 15); do
    cert=$(xdotool search --onlyvisible --name '^Server certificate' 2>/dev/null | head -n1)
    [ -n "$cert" ] && break 2
    sleep 0.2
  done
done
if [ -z "$cert" ]; then
  xwd -root -silent >"${TMPDIR:-/tmp}/qm-e2e-connect-failed.xwd" 2>/dev/null
  fail "the test offered no certificate to look at (screen kept in ${TMPDIR:-/tmp}/qm-e2e-connect-failed.xwd): $(cat "$log")"
fi
# Trusted: the certificate is stored beside the configuration (the view's default is Cancel, so
# only Alt+T is pressed until it has gone).
for _ in $(seq 60); do
  shown '^Server certificate' || break
  focus "$cert"
  xdotool key alt+t
  sleep 0.5
done
trusted="$HOME/.config/quillmere/trusted-CORP.pem"
# Nothing is stored before OK: the dialog tests again with a copy of its own.
[ -e "$trusted" ] && fail "the certificate was stored before OK"
# OK takes effect once that test is over.
press_until_gone Return '^Connect to a directory$' || fail "the dialog did not save"
opened_quietly "after saving"
[ -s "$trusted" ] || fail "trusting the certificate stored nothing: $(cat "$log")"

config="$HOME/.config/quillmere/client.ini"
[ -f "$config" ] || fail "no configuration was written at $config: $(cat "$log")"
for line in "source = ldaps://127.0.0.1:$port" "bind_dn = cn=ann,ou=People,o=Acme" \
  "password = keyring" "ca_file = trusted-CORP.pem"; do
  grep -Fx "$line" "$config" >/dev/null || fail "the configuration lacks \"$line\": $(cat "$config")"
done
grep -F "$password" "$config" >/dev/null && fail "the password is in the configuration"
want=$(openssl x509 -in "$work/server.pem" -noout -fingerprint -sha256)
got=$(openssl x509 -in "$trusted" -noout -fingerprint -sha256)
[ "$want" = "$got" ] || fail "the trusted certificate is not the server's ($got, not $want)"
grep -Fx "pin_sha256 = ${want#*=}" "$config" >/dev/null ||
  fail "the trusted certificate is not pinned: $(cat "$config")"
echo "ok: the dialog saved the tree, trusted the certificate the user looked at, kept no password"

focus "$wid"
xdotool key alt+F4
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program did not end after the close"

# --- Restarted: remembered

start again
opened_quietly "after the restart"
grep 'quillmere: tree' "$log" && fail "the tree did not open after the restart"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then xwd -root -silent >"$QM_E2E_SCREENSHOT"; fi
echo "ok: after the restart the tree opened with the keyring's password, no prompt, no error"
