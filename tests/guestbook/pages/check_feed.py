#!/usr/bin/env python3
"""Parses an Atom feed with a parser that is not ours and prints what it read.

Usage: check_feed.py FILE. Prints a JSON object with the feed's id, updated
time and entries (id, title, author, updated, link, content); exits 1 with the
reason on standard error when the file is not well-formed XML or is not an
Atom feed with the elements each entry needs.
"""
import json
import re
import sys
import xml.dom.minidom

ATOM = "http://www.w3.org/2005/Atom"
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
URI = re.compile(r"^(tag|urn):[^\s]+$")


def text_of(parent, name):
    found = [n for n in parent.childNodes if n.nodeType == n.ELEMENT_NODE and n.localName == name]
    if len(found) != 1:
        raise ValueError(f"expected one <{name}> in <{parent.localName}>, found {len(found)}")
    return "".join(n.data for n in found[0].childNodes if n.nodeType in (n.TEXT_NODE, n.CDATA_SECTION_NODE))


def main():
    document = xml.dom.minidom.parse(sys.argv[1])
    feed = document.documentElement
    if feed.localName != "feed" or feed.namespaceURI != ATOM:
        raise ValueError("the root element is not an Atom feed")
    result = {"id": text_of(feed, "id"), "updated": text_of(feed, "updated"), "entries": []}
    for value in (result["id"],):
        if not URI.match(value):
            raise ValueError(f"feed id {value!r} is not a tag: or urn: URI")
    if not RFC3339.match(result["updated"]):
        raise ValueError("the feed's updated time is not RFC 3339")
    for entry in feed.getElementsByTagNameNS(ATOM, "entry"):
        authors = entry.getElementsByTagNameNS(ATOM, "author")
        links = entry.getElementsByTagNameNS(ATOM, "link")
        item = {
            "id": text_of(entry, "id"),
            "title": text_of(entry, "title"),
            "updated": text_of(entry, "updated"),
            "author": text_of(authors[0], "name") if len(authors) == 1 else None,
            "link": links[0].getAttribute("href") if len(links) == 1 else None,
            "content": text_of(entry, "content"),
        }
        if not URI.match(item["id"]) or not RFC3339.match(item["updated"]) or item["author"] is None:
            raise ValueError(f"entry {item['id']!r} lacks a valid id, updated time or author")
        result["entries"].append(item)
    print(json.dumps(result))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # every failure is the feed's
        print(f"check_feed.py: {error}", file=sys.stderr)
        sys.exit(1)
