#!/usr/bin/python3
"""Renders a Markdown file with Python-Markdown (Debian's python3-markdown, tables extension)
and prints what a reader sees: each heading, each table row with its cells' text separated by
tabs, and each paragraph, one line each, as the HTML's text with character references
resolved. Markup that leaked from a cell (an element other than the table's own) is printed
as "markup: <tag>"."""
import sys
from html.parser import HTMLParser

import markdown

TABLE_TAGS = {"table", "thead", "tbody", "tr", "th", "td", "h1", "h2", "h3", "p"}


class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []
        self.cells = None
        self.text = None

    def handle_starttag(self, tag, attrs):
        if tag not in TABLE_TAGS:
            self.lines.append(f"markup: <{tag}>")
        elif tag == "tr":
            self.cells = []
        elif tag in ("th", "td", "h1", "h2", "h3", "p"):
            self.text = ""

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self.cells.append(self.text)
            self.text = None
        elif tag == "tr":
            self.lines.append("\t".join(self.cells))
            self.cells = None
        elif tag in ("h1", "h2", "h3", "p"):
            self.lines.append(self.text)
            self.text = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data


with open(sys.argv[1], encoding="utf-8") as source:
    html = markdown.markdown(source.read(), extensions=["tables"])
reader = Reader()
reader.feed(html)
reader.close()
for line in reader.lines:
    print(line)
