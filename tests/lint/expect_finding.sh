#!/usr/bin/env bash
# Runs a lint gate command on planted findings and passes only when the gate fails (status
# other than 0) and its output names the expected finding.
#   tests/lint/expect_finding.sh EXPECTED_TEXT COMMAND [ARG...]
set -uo pipefail
expected=$1
shift
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if ((status == 0)); then
  echo "FAIL: the gate passed (status 0) on a planted finding" >&2
  exit 1
fi
if ! grep -qF -- "$expected" <<<"$output"; then
  echo "FAIL: the gate failed (status $status) but its output does not name: $expected" >&2
  exit 1
fi
echo "ok: the gate failed (status $status) and named: $expected"
