#!/usr/bin/env bash
# Runs libFuzzer targets of build-fuzz/, JOBS at a time (default 2): each first over its seeds
# alone, then for SECONDS (default 60; 0: the seeds only), on a scratch copy of its seeds in
# fuzz-corpus-work/<name>/ with its dictionary when there is one. Seeds are fuzz/corpus/<name>/
# (fuzz/planted/<name>/ for the planted targets that show a finding fails the run).
# Findings land in fuzz-corpus-work/<name>-crash-* (and leak-, timeout-, oom-); a line per
# target gives its seeds, executions, coverage and corpus. Exit status 1 when any target
# stopped on a finding or could not run.
#   fuzz/run_all.sh [SECONDS] [JOBS] [NAME...]     NAME: by default every fuzz/*_fuzz.cpp
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-2}
shift $(($# < 2 ? $# : 2))
mkdir -p fuzz-corpus-work

# stat NAME LOG: the value of libFuzzer's closing statistic NAME in LOG.
stat() {
  grep -o "stat::$1: *[0-9]*" "$2" | grep -o '[0-9]*$' | tail -n1
}

# fuzz NAME LOG ARGS...: one libFuzzer run of NAME on its scratch corpus; prints nothing.
fuzz() {
  local name=$1 log=$2
  shift 2
  local dict=()
  [[ -f fuzz/$name.dict ]] && dict=(-dict="fuzz/$name.dict")
  ./build-fuzz/"$name" "${dict[@]}" -print_final_stats=1 -artifact_prefix="fuzz-corpus-work/$name-" \
    "$@" "fuzz-corpus-work/$name" >"$log" 2>&1
}

run_one() {
  local name=$1 work=fuzz-corpus-work/$1 seeds=fuzz/corpus/$1
  [[ -d $seeds ]] || seeds=fuzz/planted/$name
  if [[ ! -x build-fuzz/$name ]]; then
    echo "$name: FAILED: build-fuzz/$name was not built"
    return 1
  fi
  rm -rf "$work"
  mkdir -p "$work"
  cp "$seeds"/* "$work"/ 2>/dev/null
  local seed_count
  seed_count=$(find "$work" -type f | wc -l)
  local log=fuzz-corpus-work/$name.seeds.log
  if ! fuzz "$name" "$log" -runs=0; then
    echo "$name: FAILED on its seeds ($seed_count inputs):"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -n 8 | sed 's/^/  /'
    return 1
  fi
  if ((seconds == 0)); then
    echo "$name: $seed_count seeds ok, $(grep -o 'cov: [0-9]*' "$log" | tail -n1)"
    return 0
  fi
  log=fuzz-corpus-work/$name.log
  fuzz "$name" "$log" -max_total_time="$seconds"
  local status=$? runs cov ft
  runs=$(stat number_of_executed_units "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n1)
  if ((status != 0)); then
    echo "$name: FAILED after ${runs:-?} executions (exit $status):"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -n 8 | sed 's/^/  /'
    return 1
  fi
  echo "$name: $seed_count seeds ok; ${runs:-?} executions in ${seconds} s" \
    "($((${runs:-0} / seconds))/s), $cov, $ft, corpus $(find "$work" -type f | wc -l) inputs"
}

names=("$@")
if ((${#names[@]} == 0)); then
  for target in fuzz/*_fuzz.cpp; do names+=("$(basename "$target" .cpp)"); done
fi
failed=0
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  pids=()
  for name in "${names[@]:i:jobs}"; do
    run_one "$name" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
done
exit $failed
