#!/usr/bin/env bash
# The report's named counts as a user sees them: the real program under Xvfb and openbox on a
# private slapd whose tree has count.NAME keys, driven with xdotool. Ctrl+R in the container list
# opens the report; its Counts table shows beside the classes; "Save as…" writes a CSV whose
# count:NAME columns must be those quillmere-count prints, and whose top row must hold what
# ldapsearch finds for each filter. A display, window manager or window that does not come fails.
# Usage: report_counts.sh PATH/TO/quillmere PATH/TO/quillmere-count
# With QM_E2E_SCREENSHOT=FILE.png it also keeps a screenshot of the report window, and one
# (FILE-colour.png) with the treemap coloured by the first count, chosen from the keyboard.
set -uo pipefail

bin=${1:?usage: report_counts.sh PATH/TO/quillmere PATH/TO/quillmere-count}
count=${2:?usage: report_counts.sh PATH/TO/quillmere PATH/TO/quillmere-count}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

here=$(dirname "$0")
# shellcheck source=desktop.sh
. "$here/desktop.sh"
need_tools Xvfb openbox xdotool xprop ldapsearch
# shellcheck source=slapd.sh
. "$here/slapd.sh"
begin_e2e
start_desktop

{
  printf 'dn: o=Corp\nobjectClass: organization\no: Corp\n\n'
  for unit in Sales Support Research; do
    printf 'dn: ou=%s,o=Corp\nobjectClass: organizationalUnit\nou: %s\n\n' "$unit" "$unit"
  done
  for i in $(seq 1 14); do
    printf 'dn: cn=s%d,ou=Sales,o=Corp\nobjectClass: inetOrgPerson\ncn: s%d\nsn: s\n\n' "$i" "$i"
  done
  for i in $(seq 1 5); do
    printf 'dn: cn=r%d,ou=Research,o=Corp\nobjectClass: inetOrgPerson\ncn: r%d\nsn: r\n\n' "$i" "$i"
  done
  printf 'dn: cn=desk,ou=Support,o=Corp\nobjectClass: device\ncn: desk\n\n'
  printf 'dn: cn=sales,ou=Sales,o=Corp\nobjectClass: groupOfNames\ncn: sales\nmember: cn=s1,ou=Sales,o=Corp\n\n'
  printf 'dn: cn=all,o=Corp\nobjectClass: groupOfNames\ncn: all\nmember: cn=s1,ou=Sales,o=Corp\n\n'
} >"$work/server.ldif"
start_slapd o=Corp ldap "include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema"

mkdir -p "$work/config/quillmere"
cat >"$work/config/quillmere/client.ini" <<INI
[tree CORP]
source = ldap://127.0.0.1:$port
default_context = o=Corp
count.people = (objectClass=inetOrgPerson)
count.groups = (|(objectClass=groupOfNames)(objectClass=groupOfUniqueNames))
count.sales-people = (&(objectClass=inetOrgPerson)(cn=s*))

[connection]
tree = CORP
primary = yes
INI

env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
  HOME="$work" "$bin" >"$work/program.log" 2>&1 &
program_started $!
open_report o=Corp
settle "$app" || fail "the report never finished counting"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then
  import -window "$report" "$QM_E2E_SCREENSHOT" 2>/dev/null || echo "no screenshot taken"
fi
# The treemap coloured by the first named count: Alt+T to its list, three down past class, branch
# and depth.
xdotool key alt+t Down Down Down
settle "$app" || fail "the program never became idle after the colouring changed"
if [ -n "${QM_E2E_SCREENSHOT:-}" ]; then
  import -window "$report" "${QM_E2E_SCREENSHOT%.png}-colour.png" 2>/dev/null ||
    echo "no screenshot taken"
fi

save_report "$work/corp.csv"

expected=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --format csv o=Corp) ||
  fail "quillmere-count failed"
same_as "$work/corp.csv" "$expected" "the saved report differs from quillmere-count's"

# The top row's counts, column by column, against ldapsearch of the same filter (the base itself
# is no entry below it, and matches none of these).
header=$(head -n1 "$work/corp.csv")
top=$(sed -n 2p "$work/corp.csv")
for name in people groups sales-people; do
  filter=$(grep "^count.$name = " "$work/config/quillmere/client.ini" | sed 's/^[^=]*= //')
  found=$(ldapsearch -x -LLL -H "ldap://127.0.0.1:$port" -b o=Corp -s sub "$filter" 1.1 |
    grep -c '^dn:')
  column=$(echo "$header" | tr ',' '\n' | grep -nx "count:$name" | cut -d: -f1)
  [ -n "$column" ] || fail "no column count:$name in $header"
  shown=$(echo "$top" | cut -d, -f"$column")
  [ "$shown" = "$found" ] || fail "count:$name is $shown, ldapsearch finds $found"
done
echo "report counts: the Counts table's columns saved as quillmere-count prints them and as ldapsearch finds them"
