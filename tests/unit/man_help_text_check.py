#!/usr/bin/env python3
"""Every option's --help text appears word for word in its manual page entry.

Reads a program's --help on standard input and its rendered page (one paragraph per line,
ASCII, as man_pages_check.sh renders it) from the file PAGE, and checks, for every option
the help lists, that the entry of that option in the page's SECTION (or in one of the
FALLBACK sections, for options documented once for several subcommands) contains the
option's help text, whitespace collapsed; the text may open a sentence, so its first letter
may be a capital there. envelope_cipher's help has no option table: its commands (seal,
open, decode-base64) and their texts are checked instead, in the COMMANDS section.

  man_help_text_check.py WHAT PAGE SECTION [FALLBACK...] < HELP
Prints one FAIL line per missing text and exits 1 when there was any.
"""
import re
import sys

OPTION_LINE = re.compile(r"^  (-\S.*|[A-Z][A-Z0-9_]* .*)$")  # an option or a positional
COMMAND_LINE = re.compile(r"^([a-z][a-z0-9-]*) {2,}(\S.*)$")  # envelope_cipher's commands


def collapse(text):
    return " ".join(text.split())


def names_of(signature):
    """The names an option line gives: '-H,--header TEXT' -> ['-H', '--header']."""
    first = signature.split()[0]
    return [name for name in first.split(",") if name]


ITEM = re.compile(r"^[a-z]+: ")  # "sealed: ...": one value of a list such as --reply FORM


def help_entries(help_text):
    """(names, texts) for each option (or positional) of an option table. A text is one
    piece, or one per value when the text lists values line by line ("sealed: ...",
    "unsealed: ..."), since a page may set each value on a line of its own."""
    entries = []
    current = None
    for line in help_text.splitlines():
        if OPTION_LINE.match(line):
            signature, _, text = line[2:].partition("  ")
            column = len(line) - len(text.lstrip()) if text.strip() else None
            current = [names_of(signature), [text.strip()], column]
            entries.append(current)
        elif current and line.startswith("      ") and line.strip():
            indent = len(line) - len(line.lstrip())
            if current[2] is None:
                current[2] = indent
            pieces = current[1]
            if indent == current[2] and ITEM.match(pieces[0]) and ITEM.match(line.strip()):
                pieces.append(line.strip())
            else:
                pieces[-1] += " " + line.strip()
        else:
            current = None
    return [(names, [collapse(piece) for piece in pieces if piece.strip()])
            for names, pieces, _ in entries]


def command_entries(help_text):
    """(names, text) for each command of a help without an option table."""
    entries = []
    current = None
    for line in help_text.splitlines():
        match = COMMAND_LINE.match(line)
        if match:
            current = ([match.group(1)], [match.group(2)])
            entries.append(current)
        elif current and line.startswith("     ") and line.strip():
            current[1].append(line)
        else:
            current = None
    return [(names, [collapse(" ".join(text))]) for names, text in entries]


def sections(page_lines):
    """Heading -> the lines under it, for '.SH' and '.SS' headings of a rendered page."""
    found = {}
    name = None
    for line in page_lines:
        if re.match(r"^(\S| {3}\S)", line):
            name = line.strip()
            found.setdefault(name, [])
        elif name:
            found[name].append(line)
    return found


def page_entries(lines):
    """(tag names, whole entry text) for each tagged paragraph (tag 7 columns in)."""
    entries = []
    current = None
    for line in lines:
        if re.match(r"^ {7}\S", line):
            tag = line.strip()
            names = re.findall(
                r"(?:^|[\s,])(--?[A-Za-z][A-Za-z0-9.-]*|[A-Z][A-Z0-9_]*(?![a-z])|[a-z][a-z0-9-]*)", tag)
            current = (set(names), [line])
            entries.append(current)
        elif current:
            current[1].append(line)
    return [(names, collapse(" ".join(text))) for names, text in entries]


def main():
    what, page_file, *wanted = sys.argv[1:]
    help_text = sys.stdin.read()
    with open(page_file, encoding="utf-8", errors="replace") as page:
        found = sections(page.read().splitlines())
    entries = help_entries(help_text) or command_entries(help_text)
    if not entries:
        print(f"FAIL: {what}: --help gives no option with a text")
        return 1
    failures = 0
    for names, texts in entries:
        place = None
        for section in wanted:
            for tags, entry in page_entries(found.get(section, [])):
                if set(names) <= tags:
                    place = (section, entry)
                    break
            if place:
                break
        if not place:
            print(f"FAIL: {what}: {', '.join(names)} has no entry in {' or '.join(wanted)}")
            failures += 1
            continue
        for text in texts:
            capital = text[:1].upper() + text[1:]
            if text not in place[1] and capital not in place[1]:
                print(f"FAIL: {what}: the entry of {', '.join(names)} lacks its --help text"
                      f" word for word: \"{text}\"")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
