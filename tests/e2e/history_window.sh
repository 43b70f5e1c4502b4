#!/usr/bin/env bash
# The report window's history as a user meets it: the real program on the demo workstation under
# Xvfb and openbox, driven with xdotool, with a private history. quillmere-count first keeps
# snapshots of older ACME trees, days apart (one cut short by max_containers); then Ctrl+R opens
# the report on o=Acme, Ctrl+K keeps it (the store must then hold it), Ctrl+D's picker compares
# it with the oldest snapshot (the window's title says so), Ctrl+H opens the chart. A display,
# window manager or window that does not come fails the test.
# Usage: history_window.sh PATH/TO/quillmere PATH/TO/quillmere-count
# With QM_E2E_SHOTS=FOLDER it keeps compare.png and history.png there (ImageMagick's import).
set -uo pipefail

bin=${1:?usage: history_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
count=${2:?usage: history_window.sh PATH/TO/quillmere PATH/TO/quillmere-count}
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=desktop.sh
. "$here/desktop.sh"
need_tools Xvfb openbox xdotool xprop awk faketime
begin_e2e
start_desktop
export QUILLMERE_HISTORY="$work/history.sqlite"

# Older trees, counted days ago (libfaketime sets the clock back for quillmere-count alone): no
# ou=Export yet, a unit since closed, more people in ou=North, shrinking from week to week.
# old_tree NAME PARTNERS NORTH
old_tree() {
  mkdir -p "$work/$1"
  awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^dn: [^\n]*ou=Export,ou=Sales,o=Acme(\n|$)/' \
    "$here/../../data/acme.ldif" >"$work/$1/acme.ldif"
  {
    printf 'dn: ou=Partners,o=Acme\nobjectClass: organizationalUnit\nou: Partners\n\n'
    for i in $(seq 1 "$2"); do
      printf 'dn: cn=p%s,ou=Partners,o=Acme\nobjectClass: device\ncn: p%s\n\n' "$i" "$i"
    done
    for i in $(seq 1 "$3"); do
      printf 'dn: cn=n%s,ou=North,ou=Sales,o=Acme\nobjectClass: device\ncn: n%s\n\n' "$i" "$i"
    done
  } >>"$work/$1/acme.ldif"
  printf '[tree ACME_CORP]\nsource = acme.ldif\ndefault_context = o=Acme\n%s\n' "${4:-}" \
    >"$work/$1/client.ini"
  printf '[connection]\ntree = ACME_CORP_______________________\nprimary = yes\n' \
    >>"$work/$1/client.ini"
}
# keep_old NAME DAYS_AGO: quillmere-count --save on that tree, as if that many days ago; its status.
keep_old() {
  QUILLMERE_CLIENT_CONFIG="$work/$1/client.ini" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    faketime -m -f "-${2}d" "$count" --save o=Acme >/dev/null 2>>"$work/count.log"
}
old_tree four-weeks 60 24
old_tree three-weeks 45 16
old_tree two-weeks 40 12 "max_containers = 6"
old_tree one-week 30 8
keep_old four-weeks 28 || fail "quillmere-count could not keep a snapshot: $(cat "$work/count.log")"
keep_old three-weeks 21 || fail "quillmere-count could not keep a snapshot: $(cat "$work/count.log")"
keep_old two-weeks 14
[ $? -eq 3 ] || fail "the snapshot cut short by max_containers was not kept as incomplete"
keep_old one-week 7 || fail "quillmere-count could not keep a snapshot: $(cat "$work/count.log")"

env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
  HOME="$work" "$bin" >"$work/program.log" 2>&1 &
program_started $!
open_report o=Acme
xdotool windowsize "$report" 1000 640
settle "$app" || fail "the report never finished counting"

# Ctrl+K: the store holds a fifth snapshot, whole, with the window's total.
xdotool key ctrl+k
settle "$app" || fail "the program never became idle after Ctrl+K"
listed=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --history o=Acme) ||
  fail "quillmere-count --history failed"
[ "$(tail -n +2 <<<"$listed" | wc -l)" -eq 5 ] || fail "Ctrl+K kept no snapshot: $listed"
now=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --format csv o=Acme |
  awk -F, 'NR == 2 { print $4 }')
newest=$(awk -F, 'NR == 2 { print $1 "," $5 "," $6 }' <<<"$listed")
[ "$newest" = "5,$now," ] || fail "the kept snapshot is not the report shown: $newest (counted $now)"

# Ctrl+Shift+K: the demo tree has no change feed, so the report holds no entries; the window
# counts again with them and keeps a sixth snapshot that has them, one per object.
xdotool key ctrl+shift+k
settle "$app" || fail "the program never became idle after Ctrl+Shift+K"
listed=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$work/config" "$count" --history o=Acme) ||
  fail "quillmere-count --history failed"
[ "$(tail -n +2 <<<"$listed" | wc -l)" -eq 6 ] || fail "Ctrl+Shift+K kept no snapshot: $listed"
newest=$(awk -F, 'NR == 2 { print $1 "," $NF }' <<<"$listed")
[ "$newest" = "6,$now" ] || fail "the snapshot with entries does not hold one per object: $newest (counted $now)"

# Ctrl+D: the picker, its last row (the oldest snapshot), Enter.
xdotool key ctrl+d
picker=$(window '^Compare with a snapshot$') || fail "Ctrl+D opened no snapshot picker"
xdotool windowactivate --sync "$picker" >/dev/null 2>&1
settle "$app" || fail "the picker never became idle"
xdotool key End Return
window '^Subtree report of o=Acme — compared with snapshot 1$' >/dev/null ||
  fail "choosing the oldest snapshot did not compare with it"
xdotool windowactivate --sync "$report" >/dev/null 2>&1
settle "$app" || fail "the comparison never became idle"
if [ -n "${QM_E2E_SHOTS:-}" ]; then
  import -window "$report" "$QM_E2E_SHOTS/compare.png" 2>/dev/null || echo "no screenshot taken"
fi

# Ctrl+H: the chart of the six snapshots.
xdotool key ctrl+h
chart=$(window '^History of o=Acme$') || fail "Ctrl+H opened no chart"
xdotool windowactivate --sync "$chart" >/dev/null 2>&1
xdotool windowsize "$chart" 760 560
settle "$app" || fail "the chart never became idle"
if [ -n "${QM_E2E_SHOTS:-}" ]; then
  import -window "$chart" "$QM_E2E_SHOTS/history.png" 2>/dev/null || echo "no screenshot taken"
fi
echo "history window: kept with Ctrl+K and Ctrl+Shift+K, compared with Ctrl+D, charted with Ctrl+H"
