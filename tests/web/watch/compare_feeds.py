#!/usr/bin/env python3
"""Feeds written by npm feed 6.0.0 (RSS 2.0, Atom 1.0, JSON Feed 1) read by our
feed reader and by Debian's python3-feedparser: titles, links, ids, authors,
categories and dates must agree. Where feedparser gives an entry no id, ours
must be an "h:" id; categories without a term are left out on both sides.
Debian's feedparser (6.0.10) doesn't read JSON Feed, so our reading of the
JSON Feed is held against its reading of the same feed written as RSS."""
import calendar
import html
import json
import pathlib
import re
import subprocess
import sys
import tempfile

import feedparser

HERE = pathlib.Path(__file__).resolve().parent
PROBE = sys.argv[1]


def plain(text):
    return re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", " ", text or ""))).strip()


def theirs(path, address):
    parsed = feedparser.parse(path.read_bytes(), response_headers={"content-location": address})
    entries = []
    for e in parsed.entries:
        when = e.get("published_parsed") or e.get("updated_parsed")
        entries.append({
            "title": plain(e.get("title")),
            "link": e.get("link", ""),
            "id": e.get("id"),
            "author": ", ".join(a.get("name") or a.get("email") for a in e.get("authors", [])
                                if a.get("name") or a.get("email")),
            "categories": [t.get("term") for t in e.get("tags", []) if t.get("term")],
            "published": calendar.timegm(when) * 1000 if when else None,
        })
    return plain(parsed.feed.get("title")), entries


def ours(path, address):
    out = json.loads(subprocess.run([PROBE, "feed", str(path), address], capture_output=True, text=True,
                                    check=True).stdout)
    if "error" in out:
        raise SystemExit(f"{path.name}: {out['error']}")
    entries = []
    for item in out["items"]:
        entries.append({
            "title": item["title"],
            "link": item["link"],
            "id": item["id"],
            "author": item["author"],
            "categories": item["categories"],
            "published": item["published"] // 1000 * 1000 if item["published"] is not None else None,
        })
    return out["title"], entries


with tempfile.TemporaryDirectory() as folder:
    folder = pathlib.Path(folder)
    subprocess.run(["node", str(HERE / "gen_feeds.mjs"), str(folder)], check=True)
    failures = []
    compared = 0
    for name, reference_name in (("feed.rss", "feed.rss"), ("feed.atom", "feed.atom"), ("feed.json", "feed.rss")):
        address = f"https://blog.example/{name}"
        their_title, their_entries = theirs(folder / reference_name, address)
        our_title, our_entries = ours(folder / name, address)
        if name == "feed.json":
            # JSON Feed 1 holds one author per item, and the writer leaves out ids it wasn't given.
            written = json.loads((folder / name).read_text())["items"]
            for entry, item in zip(their_entries, written):
                entry["author"] = entry["author"].split(", ")[0]
                if "id" not in item:
                    entry["id"] = None
        if our_title != their_title:
            failures.append(f"{name}: feed title {our_title!r} against {their_title!r}")
        if len(our_entries) != len(their_entries):
            failures.append(f"{name}: {len(our_entries)} entries against {len(their_entries)}")
        for n, (mine, reference) in enumerate(zip(our_entries, their_entries)):
            compared += 1
            if reference["id"] is None:
                if not mine["id"].startswith("h:"):
                    failures.append(f"{name} #{n}: id {mine['id']!r} where feedparser has none")
                reference["id"] = mine["id"]
            for field, value in reference.items():
                if mine[field] != value:
                    failures.append(f"{name} #{n} {field}: ours {mine[field]!r} feedparser {value!r}")
    for failure in failures:
        print(failure)
    print(f"{compared} entries compared with feedparser {feedparser.__version__}, {len(failures)} differences")
    sys.exit(1 if failures else 0)
