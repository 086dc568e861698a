#!/usr/bin/env bash
# The fuzz gate of the test command: builds the libFuzzer targets (fuzz/build.sh) and runs each
# over its seeds, then for 20 s, two at a time (fuzz/run_all.sh); any finding fails the gate. A
# planted target with a stale check must fail, so that a gate which passes everything is
# caught too.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
echo "== fuzz targets: seeds, then 20 s each"
fuzz/build.sh
./fuzz/run_all.sh 20 2 || { echo "== fuzz step FAILED: the finding is named above" >&2; exit 1; }
if ./fuzz/run_all.sh 0 1 stale_check_fuzz >build-fuzz/planted.log; then
  cat build-fuzz/planted.log >&2
  echo "== fuzz step FAILED: the planted stale check passed" >&2
  exit 1
fi
echo "the planted stale check fails as it must: $(head -n1 build-fuzz/planted.log)"
echo "== fuzz step done in $((SECONDS - started)) s"
