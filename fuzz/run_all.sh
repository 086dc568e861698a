#!/usr/bin/env bash
# Runs every libFuzzer target in build-fuzz/ for SECONDS each (default 60), JOBS at a time
# (default 2), each on a scratch copy of its seeds in fuzz-corpus-work/<name>/ with its
# dictionary when there is one. Findings land in fuzz-corpus-work/<name>-crash-*; the
# closing statistics of each target are printed. Exit status 1 when any target found one.
#   fuzz/run_all.sh [SECONDS] [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-2}
mkdir -p fuzz-corpus-work

run_one() {
  local name=$1 work=fuzz-corpus-work/$1
  mkdir -p "$work"
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null
  local dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
  ./build-fuzz/"$name" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="fuzz-corpus-work/$name-" "$work" >"fuzz-corpus-work/$name.log" 2>&1
  local status=$?
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "fuzz-corpus-work/$name.log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "fuzz-corpus-work/$name.log" | tail -n1)
  echo "$name: exit $status, ${runs:-?} executions in ${seconds}s" \
       "($(( ${runs:-0} / seconds )) per second), $cov, corpus $(ls "$work" | wc -l) files"
  return $status
}

failed=0
names=()
for target in fuzz/*_fuzz.cpp; do names+=("$(basename "$target" .cpp)"); done
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  pids=()
  for name in "${names[@]:i:jobs}"; do run_one "$name" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
done
exit $failed
