#!/usr/bin/env bash
# The certificate step as a user meets it, with the real program under Xvfb and openbox, driven by
# keys: a tree reached as ldaps://localhost whose server shows a self-signed certificate for
# localhost and 127.0.0.1. The start's error box is answered, the offer to show the certificate
# taken, the certificate trusted; the tree must then open by localhost (libldap alone would check
# the certificate against the machine's own name) with no further box, and the trusted file must
# be the server's certificate. A display, window manager or window that does not come fails.
# Usage: certificate_step.sh PATH/TO/quillmere
# With QM_E2E_SCREENSHOTS=FOLDER it keeps certificate.png (the view) there.
set -uo pipefail

bin=${1:?usage: certificate_step.sh PATH/TO/quillmere}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop import openssl /usr/sbin/slapd /usr/sbin/slapadd
[ -x "$bin" ] || fail "no program at $bin"

begin_e2e
start_desktop
export HOME="$work/home"
unset QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME
config_dir="$HOME/.config/quillmere"
mkdir -p "$config_dir"

(
  cd "$work" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
) >"$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"
printf '%s\n' 'dn: o=Lab' 'objectClass: organization' '' \
  'dn: ou=Rooms,o=Lab' 'objectClass: organizationalUnit' '' >"$work/server.ldif"
# shellcheck source=slapd.sh
. "$(dirname "$0")/slapd.sh"
start_slapd "o=Lab" ldaps "TLSCertificateFile $work/server.pem
TLSCertificateKeyFile $work/server.key"
cat >"$config_dir/client.ini" <<EOF
[tree LAB]
source = ldaps://localhost:$port
[connection]
tree = LAB
primary = yes
EOF

shown() { [ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }
activate() { xdotool windowactivate --sync "$1" >/dev/null 2>&1; }

log="$work/program.log"
QT_QPA_PLATFORM=xcb "$bin" >"$log" 2>&1 &
app=$!
pids+=("$app")
# The start's error box, then the offer to show the certificate.
box=$(window '^Fehler$') || fail "no error box for the untrusted certificate: $(cat "$log")"
activate "$box"
settle "$app"
xdotool key Return
# The offer to show the certificate: a box titled like the main window, whose Alt+S is "Show
# certificate…". Pressed once, once the program is at rest: a second press would reach the window
# beneath while the certificate is fetched.
sleep 0.5
settle "$app"
xdotool key alt+s
cert=$(window '^Server certificate for LAB') ||
  fail "the certificate was not offered to be shown: $(cat "$log")"
activate "$cert"
settle "$app"
if [ -n "${QM_E2E_SCREENSHOTS:-}" ]; then
  import -window root "$QM_E2E_SCREENSHOTS/certificate.png" 2>/dev/null
fi
for _ in $(seq 5); do
  shown '^Server certificate for LAB' || break
  activate "$cert"
  settle "$app"
  xdotool key alt+t
  for _ in $(seq 50); do
    shown '^Server certificate for LAB' || break
    sleep 0.1
  done
done
shown '^Server certificate for LAB' && fail "Trust did not close the certificate view"
# Opened by localhost: no further box, and the log hears of no tree that failed.
for _ in $(seq 15); do
  shown '^Fehler$' && fail "the trusted certificate was refused by localhost: $(cat "$log")"
  sleep 0.2
done
settle "$app"
grep -q 'quillmere: tree LAB' "$log" && [ "$(grep -c 'quillmere: tree LAB' "$log")" -gt 1 ] &&
  fail "the tree failed again after the trust: $(cat "$log")"
want=$(openssl x509 -in "$work/server.pem" -noout -fingerprint -sha256)
got=$(openssl x509 -in "$config_dir/trusted-LAB.pem" -noout -fingerprint -sha256 2>/dev/null)
[ "$want" = "$got" ] || fail "the trusted certificate is not the server's ($got, not $want)"
main=$(window '^Quillmere$')
activate "$main"
xdotool key ctrl+r
report=$(window '^Subtree report of o=Lab$') ||
  fail "the tree did not open by localhost after the trust: $(cat "$log")"
echo "certificate step: shown, trusted, and the tree opened by localhost"
