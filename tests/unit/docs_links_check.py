#!/usr/bin/env python3
"""Every relative link in README.md and docs/ leads somewhere.

For each Markdown file (README.md and every docs/**/*.md), every inline link and image,
[text](target) and ![alt](target), outside code spans and fenced code blocks: a relative
target must name a file or folder that exists, relative to the file that links; a #anchor
into a Markdown file (or into the file itself) must name one of its headings, by the slug a
Markdown renderer gives it (lower case, punctuation dropped, spaces as hyphens, -1, -2 ...
for repeats). Links with a scheme (https:, mailto:) are not followed.

  docs_links_check.py SOURCE_DIR
Prints one FAIL line per broken link and exits 1 when there was any.
"""
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """(line number, line) outside fenced code blocks, with code spans blanked out."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, re.sub(r"`[^`]*`", "``", line)


def slug(heading):
    text = re.sub(r"`([^`]*)`", r"\1", heading)          # code spans keep their text
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links keep their text
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    with open(path, encoding="utf-8") as markdown:
        inside = False
        for line in markdown.read().splitlines():
            if FENCE.match(line):
                inside = not inside
                continue
            match = None if inside else HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
    return found


def markdown_files(root):
    files = [os.path.join(root, "README.md")]
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        files += [os.path.join(folder, name) for name in sorted(names) if name.endswith(".md")]
    return [path for path in files if os.path.isfile(path)]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    failures = 0
    checked = 0
    for path in markdown_files(root):
        with open(path, encoding="utf-8") as markdown:
            text = markdown.read()
        shown = os.path.relpath(path, root)
        for number, line in prose_lines(text):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("/"):
                    continue
                checked += 1
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                    if file_part else path
                if not os.path.exists(linked):
                    print(f"FAIL: {shown}:{number}: {target}: no such file")
                    failures += 1
                    continue
                if anchor and linked.endswith(".md") and anchor not in anchors(linked):
                    print(f"FAIL: {shown}:{number}: {target}: no heading #{anchor} there")
                    failures += 1
    if failures:
        print(f"{failures} broken link(s) of {checked}")
        return 1
    print(f"all {checked} relative links lead to a file (and heading) that exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
