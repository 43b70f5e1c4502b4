#!/bin/sh
# Runs a test binary and fails if the test password shows up anywhere in its output.
out=$(mktemp)
"$@" >"$out" 2>&1
rc=$?
cat "$out"
if grep -q 'Qm-test-Pw-7731' "$out"; then
  echo "FAILED: the test password appears in the output"
  rc=1
fi
rm -f "$out"
exit $rc
