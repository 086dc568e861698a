#!/usr/bin/env bash
# The manual pages and the programs' --help cannot drift apart: every option that a
# program's --help lists (device_login: each subcommand's too, and the subcommands
# themselves) appears in its page, every long option its page names exists, and each page
# renders without a warning from man or groff.
#   tests/man_pages_check.sh BUILD_DIR     (programs in BUILD_DIR, pages in BUILD_DIR/man)
set -uo pipefail
build=${1:?usage: man_pages_check.sh BUILD_DIR}
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The page as a reader sees it, one paragraph per line (no wrapping, no hyphenation), in
# ASCII so that the page's minus signs read as the program's hyphens.
rendered() {
  zcat "$build/man/$1.1.gz" | groff -man -Tascii -P-cbu -rHY=0 -rLL=5000n 2>/dev/null
}

# Long options (--name) and short ones written as "-x," before a long one.
options_in_help() {
  local help
  help=$(cat)
  {
    grep -oE -- '(^|[[:space:],])--[a-z][a-z0-9-]*' <<<"$help" | sed -E 's/^[[:space:],]*//'
    grep -oE -- '(^|[[:space:]])-[A-Za-z],' <<<"$help" | sed -E 's/^[[:space:]]*//; s/,$//'
  } | sort -u
}

# Whether the rendered page names OPTION as a word (--data does not count inside --data-file).
names_option() {  # TEXT OPTION
  grep -qE -- "(^|[^A-Za-z0-9-])$2([^A-Za-z0-9-]|\$)" <<<"$1"
}

check_renders() {  # PROGRAM
  local page=$build/man/$1.1.gz warnings
  [[ -f $page ]] || { fail "$1: no page $page"; return 1; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$1: man --warnings -l reports: $warnings"
  warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1)
  [[ -z $warnings ]] || fail "$1: groff -ww reports: $warnings"
  return 0
}

check_options() {  # PROGRAM HELP_TEXT
  local program=$1 help=$2 page option
  page=$(rendered "$program")
  [[ -n $help ]] || { fail "$program: --help printed nothing"; return; }
  while read -r option; do
    [[ -z $option ]] && continue
    names_option "$page" "$option" || fail "$program: --help lists $option, the page does not"
  done < <(options_in_help <<<"$help")
  while read -r option; do
    grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" <<<"$help" ||
      fail "$program: the page names $option, --help does not"
  done < <(grep -oE -- '(^|[[:space:][(])--[a-z][a-z0-9-]*' <<<"$page" | sed -E 's/^[^-]*//' | sort -u)
}

for program in test_device_login envelope_cipher device_login_server device_login; do
  check_renders "$program" || continue
  [[ $program == test_device_login ]] && continue  # it takes no arguments and has no --help
  help=$("$build/$program" --help 2>&1)
  if [[ $program == device_login ]]; then
    subcommands=$(sed -n '/^Subcommands:/,$p' <<<"$help" | sed -nE 's/^  ([a-z][a-z-]*) .*/\1/p')
    [[ -n $subcommands ]] || fail "device_login: --help lists no subcommands"
    page=$(rendered device_login)
    for subcommand in $subcommands; do
      grep -qE -- "device_login $subcommand( |\$)" <<<"$page" ||
        fail "device_login: the page does not describe the subcommand $subcommand"
      help+=$'\n'$("$build/device_login" "$subcommand" --help 2>&1)
    done
  fi
  check_options "$program" "$help"
done

if ((failures)); then
  echo "$failures problem(s) in the manual pages"
  exit 1
fi
echo "every page renders cleanly and matches its program's --help"
