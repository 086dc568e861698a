#!/usr/bin/env bash
# The manual pages and the programs' --help cannot drift apart: the options a page's OPTIONS
# section lists are exactly those its program's --help lists (device_login: one subsection
# per subcommand, against that subcommand's --help, whose -h/--help the page lists once for
# all, as it lists once the request options that several subcommands share); each option's
# entry holds its --help text word for word (tests/unit/man_help_text_check.py), so an option's
# text has one source; and each page renders without a warning from man or groff.
#   tests/unit/man_pages_check.sh BUILD_DIR     (programs in BUILD_DIR, pages in BUILD_DIR/man)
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

# The options that --help lists: every --name, and each short option written "-x,", on the
# lines of its option table (an option two spaces in) or, for a help without a
# table, anywhere (envelope_cipher's usage lines).
options_in_help() {
  local help table
  help=$(cat)
  table=$(grep -E -- '^  -' <<<"$help")
  [[ -z $table ]] || help=$table
  {
    grep -oE -- '(^|[[:space:],])--[a-z][a-z0-9-]*' <<<"$help" | sed -E 's/^[[:space:],]*//'
    grep -oE -- '(^|[[:space:]])-[A-Za-z],' <<<"$help" | sed -E 's/^[[:space:]]*//; s/,$//'
  } | sort -u
}

# The options a rendered section lists: the tags of its paragraphs, the lines that start
# with an option at the page's left margin ("       -H, --header 'Name: value'").
options_in_tags() {
  grep -E -- '^ {7}-' | grep -oE -- '(^|[[:space:],])--?[A-Za-z][A-Za-z0-9-]*' |
    sed -E 's/^[[:space:],]*//' | sort -u
}

# The lines of a rendered page from the heading matching START to the next heading.
section() {  # TEXT START
  awk -v start="$2" '
    $0 ~ start { inside = 1; next }
    inside && (/^[A-Z]/ || /^   [A-Z]/) { exit }
    inside { print }' <<<"$1"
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

check_section() {  # WHAT HELP_OPTIONS SECTION_TEXT
  local what=$1 help=$2 listed
  listed=$(options_in_tags <<<"$3")
  [[ -n $help ]] || { fail "$what: --help lists no option"; return; }
  [[ -n $listed ]] || { fail "$what: the page lists no option"; return; }
  comm -23 <(echo "$help") <(echo "$listed") | while read -r option; do
    echo "FAIL: $what: --help lists $option, the page does not"
  done | grep . && failures=$((failures + 1))
  comm -13 <(echo "$help") <(echo "$listed") | while read -r option; do
    echo "FAIL: $what: the page lists $option, --help does not"
  done | grep . && failures=$((failures + 1))
}

here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Each option's --help text (standard input) against its entry in one of the SECTIONs of
# the rendered page PAGE_TEXT.
check_help_texts() {  # WHAT PAGE_TEXT SECTION...
  local what=$1 page_file=$scratch/page.txt
  printf '%s\n' "$2" >"$page_file"
  shift 2
  python3 "$here/man_help_text_check.py" "$what" "$page_file" "$@" || failures=$((failures + 1))
}

for program in test_device_login envelope_cipher device_login_server device_login; do
  check_renders "$program" || continue
  [[ $program == test_device_login ]] && continue  # it takes no arguments and has no --help
  page=$(rendered "$program")
  help=$("$build/$program" --help 2>&1)
  if [[ $program != device_login ]]; then
    check_section "$program" "$(options_in_help <<<"$help")" "$(section "$page" '^OPTIONS$')"
    # envelope_cipher's help has no option table: its commands' texts are checked instead.
    check_help_texts "$program" "$page" OPTIONS COMMANDS <<<"$help"
    continue
  fi
  check_section device_login "$(options_in_help <<<"$(sed '/^Subcommands:/,$d' <<<"$help")")" \
    "$(section "$page" '^   Options of device_login$')"
  check_help_texts device_login "$page" "Options of device_login" <<<"$(sed '/^Subcommands:/,$d' <<<"$help")"
  subcommands=$(sed -n '/^Subcommands:/,$p' <<<"$help" | sed -nE 's/^  ([a-z][a-z-]*) .*/\1/p')
  [[ -n $subcommands ]] || fail "device_login: --help lists no subcommands"
  for subcommand in $subcommands; do
    grep -qE -- "^   Options of device_login $subcommand\$" <<<"$page" ||
      fail "device_login: the page has no section on the options of $subcommand"
    # A subcommand whose help has the shared request options lists them once on the page,
    # in their own section.
    listed=$(section "$page" "^   Options of device_login $subcommand\$")
    if "$build/device_login" "$subcommand" --help 2>&1 | grep -q '^Request options:'; then
      listed+=$'\n'$(section "$page" '^   Request options of device_login login, check and load$')
    fi
    check_section "device_login $subcommand" \
      "$("$build/device_login" "$subcommand" --help 2>&1 | options_in_help | grep -vxE -- '-h|--help')" \
      "$listed"
    check_help_texts "device_login $subcommand" "$page" "Options of device_login $subcommand" \
      "Request options of device_login login, check and load" "Options of device_login" \
      <<<"$("$build/device_login" "$subcommand" --help 2>&1)"
  done
done

if ((failures)); then
  echo "$failures problem(s) in the manual pages"
  exit 1
fi
echo "every page renders cleanly, its options are those of its program's --help, and each entry holds that option's --help text"
