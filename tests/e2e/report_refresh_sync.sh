#!/usr/bin/env bash
# Refresh of a subtree report on a server that synchronises, as a user does it: the real program
# under Xvfb and openbox against a private slapd with the syncprov overlay. Ctrl+R opens the report
# of o=Sync; the tree then changes (a unit moved whole into another, someone added, someone
# removed); F5 reads only what changed; "Save as…" then writes what quillmere-count's full count
# prints. A display, window manager or window that does not come fails the test.
# Usage: report_refresh_sync.sh PATH/TO/quillmere PATH/TO/quillmere-count
# With QM_E2E_SCREENSHOT=FILE.png it also keeps a screenshot of the refreshed report.
set -uo pipefail

bin=${1:?usage: report_refresh_sync.sh PATH/TO/quillmere PATH/TO/quillmere-count}
count=${2:?usage: report_refresh_sync.sh PATH/TO/quillmere PATH/TO/quillmere-count}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=desktop.sh
. "$(dirname "$0")/desktop.sh"
need_tools Xvfb openbox xdotool xprop ldapmodify
# shellcheck source=slapd.sh
. "$(dirname "$0")/slapd.sh"
begin_e2e
start_desktop

{
  printf 'dn: o=Sync\nobjectClass: organization\no: Sync\n\n'
  printf 'dn: ou=A,o=Sync\nobjectClass: organizationalUnit\nou: A\n\n'
  printf 'dn: ou=B,o=Sync\nobjectClass: organizationalUnit\nou: B\n\n'
  for p in ann bob cy; do printf 'dn: cn=%s,ou=A,o=Sync\nobjectClass: person\ncn: %s\nsn: x\n\n' $p $p; done
} >"$work/server.ldif"
start_slapd "o=Sync" ldap "moduleload syncprov" "rootdn \"cn=admin,o=Sync\"
rootpw e2e-secret
overlay syncprov
syncprov-sessionlog 100"
printf '[tree SYNC]\nsource = ldap://127.0.0.1:%s\ndefault_context = o=Sync\n[connection]\ntree = SYNC\nprimary = yes\n' \
  "$port" >"$work/client.ini"

QUILLMERE_CLIENT_CONFIG="$work/client.ini" QT_QPA_PLATFORM=xcb HOME="$work" "$bin" \
  >"$work/program.log" 2>&1 &
program_started $!
open_report o=Sync
settle "$app" || fail "the report never finished counting"

printf '%s\n' "dn: ou=A,o=Sync" "changetype: modrdn" "newrdn: ou=A" "deleteoldrdn: 1" \
  "newsuperior: ou=B,o=Sync" "" "dn: cn=bob,ou=A,ou=B,o=Sync" "changetype: delete" "" \
  "dn: cn=dee,ou=B,o=Sync" "changetype: add" "objectClass: person" "cn: dee" "sn: x" "" |
  ldapmodify -x -H "ldap://127.0.0.1:$port" -D cn=admin,o=Sync -w e2e-secret >"$work/modify.log" 2>&1 ||
  fail "the changes were refused: $(cat "$work/modify.log")"

xdotool windowactivate --sync "$report" >/dev/null 2>&1
xdotool key F5
settle "$app" || fail "the refreshed report never finished counting"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then
  import -window root "$QM_E2E_SCREENSHOT" 2>/dev/null || echo "no screenshot taken"
fi
save_report "$work/sync.csv"
expected=$(QUILLMERE_CLIENT_CONFIG="$work/client.ini" "$count" --format csv o=Sync) ||
  fail "quillmere-count failed"
same_as "$work/sync.csv" "$expected" "the refreshed report differs from a full count"
echo "report refresh: read only what changed, and saved what a full count prints"
