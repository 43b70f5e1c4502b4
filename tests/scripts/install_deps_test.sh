#!/usr/bin/env bash
# Runs scripts/install-deps (path given as $1) against stand-ins for dpkg-query, apt-get, id and
# sudo on PATH, with its policy-rc.d redirected into a scratch folder, over a table of machine
# states. Checks the exit status, what apt-get was asked to install, that no service could have
# started during the install, and that a policy-rc.d it made is gone while one it found is untouched.
# Prints every failed check with its case; exits non-zero if any failed.
set -uo pipefail

script=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# The stand-ins share one state folder: "missing" lists the packages dpkg-query reports as not
# installed, one per line; the logs record what was asked of apt-get and sudo.
make_stand_ins() {
  local bin=$1
  mkdir -p "$bin"
  cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for p; do :; done
if grep -qxF "$p" "$QM_TEST_STATE/missing"; then
  echo "dpkg-query: no packages found matching $p" >&2
  exit 1
fi
printf 'install ok installed'
EOF
  cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
# Logs its command; "install" asks policy-rc.d as a package's maintainer script would before
# starting a service, and records a started service unless the answer is 101 (forbidden).
verb="" skip=0 packages=""
for a; do
  if [ $skip -eq 1 ]; then skip=0; continue; fi
  case $a in
    -o) skip=1 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$a; else packages="$packages $a"; fi ;;
  esac
done
echo "$verb$packages" >>"$QM_TEST_STATE/apt.log"
[ "$verb" = install ] || exit 0
if [ "${DEBIAN_FRONTEND:-}" != noninteractive ]; then
  echo "apt-get ran with DEBIAN_FRONTEND='${DEBIAN_FRONTEND:-}' (it may ask questions)" >>"$QM_TEST_STATE/problems"
fi
answer=none
if [ -x "$QM_POLICY_RC_D" ]; then
  "$QM_POLICY_RC_D" slapd start
  answer=$?
fi
if [ "$answer" != 101 ]; then
  echo "slapd would start (policy-rc.d: $answer)" >>"$QM_TEST_STATE/problems"
fi
if [ -e "$QM_TEST_STATE/apt-fails" ]; then
  echo "E: Unable to locate package" >&2
  exit 100
fi
for p in $packages; do
  grep -vxF "$p" "$QM_TEST_STATE/missing" >"$QM_TEST_STATE/missing.new"
  mv "$QM_TEST_STATE/missing.new" "$QM_TEST_STATE/missing"
done
EOF
  cat >"$bin/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && echo "$QM_TEST_UID"
EOF
  cat >"$bin/sudo" <<'EOF'
#!/bin/sh
# Like sudo's env_reset, which drops a caller's DEBIAN_FRONTEND.
echo "$*" >>"$QM_TEST_STATE/sudo.log"
unset DEBIAN_FRONTEND
exec "$@"
EOF
  chmod +x "$bin"/*
}

bin=$root/bin
make_stand_ins "$bin"
found_policy=$'#!/bin/sh\n# the machine\'s own\nexit 101\n'

# name | policy-rc.d before | missing packages | uid | apt-get install fails | extra arguments
cases=(
  "nothing missing, no policy-rc.d|absent||0|no|"
  "nothing missing, policy-rc.d present|present||0|no|"
  "one missing, no policy-rc.d|absent|libgtest-dev|0|no|"
  "one missing, policy-rc.d present|present|libgtest-dev|0|no|"
  "two missing, not root: through sudo|absent|slapd libgtest-dev|1000|no|"
  "extra argument missing|present|lintian|0|no|lintian"
  "extra argument installed|absent||0|no|lintian"
  "install fails, no policy-rc.d|absent|slapd|0|yes|"
  "install fails, policy-rc.d present|present|slapd|0|yes|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r case_name policy_before missing uid apt_fails extra <<<"$row"
  state=$root/state
  rm -rf "$state"
  mkdir -p "$state"
  policy=$state/policy-rc.d
  touch "$state/apt.log" "$state/sudo.log" "$state/problems"
  printf '%s\n' $missing >"$state/missing"
  [ "$apt_fails" = yes ] && touch "$state/apt-fails"
  if [ "$policy_before" = present ]; then
    printf "%s" "$found_policy" >"$policy"
    chmod 755 "$policy"
  fi

  # shellcheck disable=SC2086 # extra is a word list
  env -u DEBIAN_FRONTEND QM_TEST_STATE=$state QM_TEST_UID=$uid QM_POLICY_RC_D=$policy PATH="$bin:$PATH" \
    "$script" $extra >"$state/out" 2>"$state/err"
  status=$?

  if [ "$apt_fails" = yes ]; then
    [ $status -ne 0 ] || fail "exit status 0 although apt-get install failed"
    grep -q "apt-get install failed.*$missing" "$state/err" ||
      fail "no message naming the failed install; stderr: $(cat "$state/err")"
  elif [ $status -ne 0 ]; then
    fail "exit status $status; stdout: $(cat "$state/out"); stderr: $(cat "$state/err")"
  fi

  installs=$(grep '^install' "$state/apt.log")
  if [ -z "$missing" ]; then
    [ ! -s "$state/apt.log" ] && [ ! -s "$state/sudo.log" ] ||
      fail "ran apt-get or sudo with nothing missing: $(cat "$state/apt.log" "$state/sudo.log")"
  else
    [ "$installs" = "install $missing" ] ||
      fail "apt-get was asked for '$installs', expected 'install $missing'"
    grep -qx update "$state/apt.log" || fail "apt-get update was not run"
  fi
  [ ! -s "$state/problems" ] || fail "$(cat "$state/problems")"

  if [ "$policy_before" = present ]; then
    [ "$(cat "$policy" 2>/dev/null)" = "$(printf '%s' "$found_policy")" ] ||
      fail "the policy-rc.d it found was changed or removed"
  else
    [ ! -e "$policy" ] || fail "left behind the policy-rc.d it made"
  fi

  if [ "$uid" != 0 ]; then
    for what in "tee $policy" "rm -f $policy" "apt-get .*update" "apt-get .*install"; do
      grep -q "$what" "$state/sudo.log" || fail "'$what' did not run through sudo"
    done
  elif [ -s "$state/sudo.log" ]; then
    fail "used sudo as root: $(cat "$state/sudo.log")"
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) of scripts/install-deps failed"
  exit 1
fi
echo "scripts/install-deps: all cases passed"
