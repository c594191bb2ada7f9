#!/usr/bin/env python3
"""Our selector engine against cheerio 1.2.0 on three pages: for every
selector both must pick the same elements (compared by their texts with white
space removed, since block elements give line breaks only on our side).
Selectors outside Selectors Level 3 must be refused by us whatever cheerio does."""
import json
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent.parent / "pipelines" / "web" / "fixtures"
PROBE = sys.argv[1]

SELECTORS = {
    "shop.html": [
        "#plans", ".price", "li.plan.pro", "LI.basic", "ul.plans > li:first-child", "li:last-child",
        "li:nth-child(2n+1)", "li:nth-child(even)", "li:nth-child(-n+2)", "li:nth-last-child(1)",
        "[data-tier='10']", "[data-tier^='1']", "[data-tier$='0']", "[data-tier*='0']", "[class~=featured]",
        "p[lang|=en]", "h1 + ul > li.team", "h1 ~ p", "p:empty", "td:nth-of-type(2)",
        "tr:nth-of-type(1) th:last-of-type", ".note > :not(p)", "em:only-of-type", "header, footer",
        "a:not([rel])",
    ],
    "article.html": [
        "article#post-42 h1.entry-title", ".entry-content > p", ".entry-content p:nth-of-type(2)", "h2 + p",
        "h2 ~ p", "pre code[class^=language-]", "blockquote[cite] p", "ol[start] li:nth-child(odd)",
        "a[rel~=tag]", "a[rel=author]", "nav a[title]", ".site-nav li:not(:first-child) a", "#comments .comment",
        ".comment.reply .who", "div.comment:last-of-type p", "aside h4:only-of-type", "time[datetime]",
        "[data-id]", "article footer a:first-of-type", "section > h3:first-child", "strong, em",
        "ul li a[href^='/p/']", "li:nth-last-of-type(2)", "p:not(.byline)",
    ],
    "listing.html": [
        "table.jobs tbody tr", "tr.job.new td:nth-child(2)", "tr[data-id$='2'] a", "td.pay:empty",
        "td.pay:not(:empty)", "tbody tr:nth-child(2n) td:first-child", "thead th:nth-last-child(-n+2)",
        "option[selected]", "select > option:first-child", "input[name=q]", "form.search button[type=submit]",
        "dl.facts dt + dd", "dl dd:last-of-type", ".pager a:not(.current)", ".pager span:only-of-type",
        ".count b", "#app > p", "tr.job:not(.new) ~ tr", "tr.new ~ tr",
    ],
}

# Template contents, scripts, styles and noscript: what is hidden from a reader
# is neither picked nor counted as text. These may pick nothing.
HIDDEN = {
    "hidden.html": [
        "div p", "#a > p", "#a p", "template p", "template span", "div template", "template", "body > *",
        "section > *", "section p", "noscript p", "noscript", "script", "style", "head > *", "li", "ul > li:last-child",
        "template:empty", "#row", "#row td", "body template", "div > *",
    ],
}

# A bare selector finds template contents in cheerio (its documents keep them
# as children of the template); a browser's never does, and neither do we.
BROWSER_ONLY = {
    "hidden.html": {
        "p": ["real", "afternoscript", "end"],
        ".t": [],
        "td": [],
        "span": [],
    },
}

# Refused here; cheerio reads some of them (its own extensions or later levels).
REFUSED = ["p:has(a)", "a:hover", "p:contains(x)", "li:eq(1)", "div::before", ":is(p, li)", "[data-tier=1 i]",
           "li:nth-child(2 of .plan)", "#", "p >", ":first-line", "svg|rect", "a:first"]


def squeeze(text):
    return re.sub(r"\s+", "", text)


def lines(cmd, stdin):
    out = subprocess.run(cmd, input=stdin, capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


failures = []
count = 0
for page, selectors in SELECTORS.items():
    path = str(FIXTURES / page)
    stdin = "\n".join(selectors) + "\n"
    theirs = lines(["node", str(HERE / "select.mjs"), path], stdin)
    ours = lines([PROBE, "elements", path], stdin + "\n".join(REFUSED) + "\n")
    for mine, reference in zip(ours, theirs):
        count += 1
        if "error" in mine:
            failures.append(f"{page} {mine['selector']!r}: refused: {mine['error']}")
            continue
        if [squeeze(t) for t in mine["texts"]] != [squeeze(t) for t in reference["texts"]]:
            failures.append(f"{page} {mine['selector']!r}: ours {mine['texts']} cheerio {reference['texts']}")
        if not mine["texts"]:
            failures.append(f"{page} {mine['selector']!r}: picks nothing; choose a selector that picks something")
    for mine in ours[len(selectors):]:
        if mine.get("error") != f"\"{mine['selector']}\" isn't a CSS selector Vantrel can read.":
            failures.append(f"{page} {mine['selector']!r} should be refused: {mine}")

for page, selectors in HIDDEN.items():
    path = str(FIXTURES / page)
    stdin = "\n".join(selectors) + "\n"
    theirs = lines(["node", str(HERE / "select.mjs"), path], stdin)
    ours = lines([PROBE, "elements", path], stdin)
    for mine, reference in zip(ours, theirs):
        count += 1
        if [squeeze(t) for t in mine.get("texts", ["refused"])] != [squeeze(t) for t in reference["texts"]]:
            failures.append(f"{page} {mine['selector']!r}: ours {mine} cheerio {reference['texts']}")
    expected = BROWSER_ONLY[page]
    ours = lines([PROBE, "elements", path], "\n".join(expected) + "\n")
    for mine in ours:
        count += 1
        if [squeeze(t) for t in mine.get("texts", ["refused"])] != expected[mine["selector"]]:
            want = expected[mine["selector"]]
            failures.append(f"{page} {mine['selector']!r}: ours {mine} where a browser picks {want}")

for failure in failures:
    print(failure)
print(f"{count} selectors compared with cheerio, {len(failures)} differences")
sys.exit(1 if failures else 0)
