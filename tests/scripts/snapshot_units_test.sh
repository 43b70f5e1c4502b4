#!/usr/bin/env bash
# Checks the snapshot timer and service (packaging/systemd, folder given as $1) with the built
# quillmere-count ($2) and its configured manual page ($3): systemd-analyze verifies both units as
# user units, with the program and the manual page they name in place, and says nothing else; the
# example settings name only variables the service uses; and the service's command line, its
# ${NAME} words given the values of a settings file as systemd gives them (one word each, a value
# with blanks included), keeps a snapshot of the built-in demo workstation and writes its metrics.
# Prints every failed check; exits non-zero if any failed.
set -uo pipefail

units=$(realpath "$1")
program=$(realpath "$2")
manual=$(realpath "$3")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v systemd-analyze >/dev/null || {
  echo "FAIL: systemd-analyze is not installed (scripts/install-deps installs systemd)"
  exit 1
}

# The units as cmake --install makes them, with the program where the build put it.
mkdir -p "$root/units" "$root/man/man1" "$root/runtime"
chmod 700 "$root/runtime"
sed "s|@QM_BINDIR@|$(dirname "$program")|" "$units/quillmere-snapshot.service.in" \
  >"$root/units/quillmere-snapshot.service"
cp "$units/quillmere-snapshot.timer" "$root/units/"
cp "$manual" "$root/man/man1/quillmere-count.1"

# verify warns about an unknown key and still exits 0: anything it says is a failure.
if ! MANPATH="$root/man" XDG_RUNTIME_DIR="$root/runtime" HOME="$root" \
  systemd-analyze --user verify "$root/units/quillmere-snapshot.service" \
  "$root/units/quillmere-snapshot.timer" >"$root/verify.log" 2>&1; then
  fail "systemd-analyze verify refuses the units: $(cat "$root/verify.log")"
elif [ -s "$root/verify.log" ]; then
  fail "systemd-analyze verify warns: $(cat "$root/verify.log")"
fi
calendar=$(sed -n 's/^OnCalendar=//p' "$root/units/quillmere-snapshot.timer")
[ "$calendar" = daily ] || fail "the timer does not run daily: OnCalendar=$calendar"

# Every setting the example file shows is one the service reads.
service_text=$(cat "$root/units/quillmere-snapshot.service")
while IFS= read -r line; do
  name=${line#\#}
  name=${name%%=*}
  case $line in
  '' | '# '* | '#') continue ;;
  esac
  [[ $name =~ ^[A-Z_]+$ ]] || {
    fail "the example settings hold a line that is no setting: $line"
    continue
  }
  grep -qF "\${$name}" <<<"$service_text" || fail "the example sets $name, which the service never reads"
done <"$units/quillmere-snapshot.env"

# The service's command line with the settings a user would write, a container with a blank in its
# name among them, the tree left empty (the primary connection's).
exec_line=$(sed -n 's/^ExecStart=//p' "$root/units/quillmere-snapshot.service")
[ -n "$exec_line" ] || fail "the service has no ExecStart"
declare -A settings=(
  [QUILLMERE_METRICS_FILE]="$root/textfile/quillmere.prom"
  [QUILLMERE_KEEP]=2
  [QUILLMERE_TREE]=
  [QUILLMERE_CONTAINER]="ou=Team North.ou=North.ou=Sales.o=Acme"
)
mkdir -p "$root/textfile" "$root/config"
run_service() {
  local words=() word name
  read -ra split <<<"$exec_line"
  for word in "${split[@]}"; do
    # ${NAME} is one word with the value as it is; nothing else of the line is expanded here.
    while [[ $word =~ \$\{([A-Z_]+)\} ]]; do
      name=${BASH_REMATCH[1]}
      [ -n "${settings[$name]+set}" ] || fail "the service reads \${$name}, which has no default"
      word=${word/"\${$name}"/${settings[$name]:-}}
    done
    words+=("$word")
  done
  env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$root/config" \
    QUILLMERE_HISTORY="$root/history.sqlite" "${words[@]}" >"$root/service.out" 2>"$root/service.err"
}
for run in 1 2 3; do
  run_service
  status=$?
  [ $status -eq 0 ] || fail "run $run of the service's command exited $status: $(cat "$root/service.err")"
done
[ -s "$root/service.out" ] && fail "the service printed to standard output: $(cat "$root/service.out")"
metrics="$root/textfile/quillmere.prom"
grep -q '^quillmere_report_complete{tree="ACME_CORP",container="ou=Team North.ou=North.ou=Sales.o=Acme"} 1$' \
  "$metrics" || fail "the metrics file has no complete report of the container: $(head -c 2000 "$metrics")"
[ "$(tail -n 1 "$metrics")" = "# EOF" ] || fail "the metrics file does not end with # EOF"
snapshots=$(env -u QUILLMERE_CLIENT_CONFIG XDG_CONFIG_HOME="$root/config" \
  QUILLMERE_HISTORY="$root/history.sqlite" "$program" --history | tail -n +2)
[ "$(grep -c 'ou=Team North.ou=North.ou=Sales.o=Acme' <<<"$snapshots")" -eq 2 ] ||
  fail "three runs with QUILLMERE_KEEP=2 did not leave two snapshots of the container: $snapshots"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "snapshot units: all checks passed"
