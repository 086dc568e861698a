#!/usr/bin/env bash
# The lint gate of the test command; any finding fails it, and every finding is printed.
#   dev/lint.sh format [FILE...]
#       clang-format check (.clang-format) of FILEs, by default of every tracked C++ source
#   dev/lint.sh tidy BUILD_DIR [FILE...]
#       clang-tidy (.clang-tidy, clang-tidy-14 on both cores) of FILEs, by default of every
#       project .cpp in BUILD_DIR/compile_commands.json (base sys text stats net scripts tools
#       tests fuzz bench); a FILE outside that list borrows the flags of its nearest neighbour
# Paths are taken relative to the repository root. tests/lint/ holds planted findings that
# show the gate failing (the lint_* tests); they are never part of the default lists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  sed -n '2,10p' "$0" >&2
  exit 2
}

# Every tracked C++ source but the generated Unicode tables and the planted findings.
format_sources() {
  git ls-files '*.cpp' '*.h' ':!:text/case_fold_table.h' ':!:text/printable_table.h' ':!:tests/lint/'
}

check_format() {
  local files=("$@")
  if ((${#files[@]} == 0)); then
    mapfile -t files < <(format_sources)
  fi
  echo "== clang-format check: ${#files[@]} files"
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "== clang-format check failed: run clang-format -i on the files above" >&2
    return 1
  fi
}

# Strips colour codes; shows one progress line per file checked and keeps the diagnostics.
tidy_filter() {
  sed -u -E $'s/\x1b\\[[0-9;]*m//g' |
    awk -v total="$1" '
      /^clang-tidy(-14)? / { n++; printf "[%d/%d] %s\n", n, total, $NF; fflush(); next }
      /^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/ { next }
      /^Suppressed [0-9]+ warnings/ { next }
      /^Use -header-filter=/ { next }
      { print; fflush() }'
}

check_tidy() {
  local build=${1:-}
  [[ -n $build ]] || usage
  shift
  local database=$build/compile_commands.json
  if [[ ! -f $database ]]; then
    echo "lint: $database is missing: configure the build first (cmake --preset ci)" >&2
    return 1
  fi
  local out status=0
  out=$(mktemp)
  # g++ flags that clang does not know (-Wno-restrict) are no finding.
  local extra=(-extra-arg=-Wno-unknown-warning-option)
  local start=$SECONDS
  if (($# > 0)); then
    echo "== clang-tidy: $# files"
    local files=()
    for f in "$@"; do files+=("$(realpath "$f")"); done
    printf '%s\n' "${files[@]}" |
      xargs -n 1 -P 2 clang-tidy-14 -p "$build" --quiet "${extra[@]}" >"$out" 2>&1 ||
      status=1
    tidy_filter "$#" <"$out"
  else
    local dirs="$root/(base|sys|text|stats|net|scripts|tools|tests|fuzz|bench)/"
    local pattern="^$dirs" count
    count=$(grep -oE "\"file\": \"$dirs[^\"]*" "$database" | sort -u | wc -l)
    echo "== clang-tidy: $count files of $database, 2 at a time"
    # Unbuffered, so that each file shows as it is done.
    PYTHONUNBUFFERED=1 run-clang-tidy-14 -p "$build" -j 2 -quiet "${extra[@]}" "$pattern" 2>&1 |
      tee "$out" | tidy_filter "$count" || status=1  # its status: did a file have a finding?
  fi
  local findings
  findings=$(sed -E $'s/\x1b\\[[0-9;]*m//g' "$out" | grep -E '^/.*:[0-9]+:[0-9]+: (error|warning): ' |
    sed "s|^$root/||" | sort -u || true)
  rm -f "$out"
  if [[ -n $findings ]]; then
    echo "== clang-tidy findings ($(wc -l <<<"$findings")):"
    echo "$findings"
    status=1
  fi
  echo "== clang-tidy: $((SECONDS - start)) s, $([[ $status -eq 0 ]] && echo passed || echo failed)"
  return "$status"
}

case "${1:-}" in
  format) shift; check_format "$@" ;;
  tidy) shift; check_tidy "$@" ;;
  *) usage ;;
esac
