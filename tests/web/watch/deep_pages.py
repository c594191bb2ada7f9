#!/usr/bin/env python3
"""Pages nested without end, read by the page watcher in a process of its own,
with the stack it would have on any desktop and with only 1 MiB of it: every
read ends, without a crash, with the page's text up to the depth bound."""
import json
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

PROBE = sys.argv[1]
BOUND = 512  # the parser's depth bound
MOST_SECONDS = 20  # far above the benchmark's figure; only a hang or a crash fails here


def small_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))


def nested(count):
    return "<!doctype html><html><body>" + "<div>" * count + "bottom" + "</div>" * count + "</body></html>"


def div_lines(count):
    # Each div kept gives a line; the tags past the bound are left out.
    return ["bottom"] * BOUND


PAGES = {
    "inline.html": ("<!doctype html><html><body><div>top " + "<span><b><i>" * 100_000 + "bottom</body></html>",
                    {"": "top bottom", "div": "top bottom"}),
    "div100k.html": (nested(100_000), {"": "bottom", "div": "\n".join(div_lines(100_000))}),
    "div300k.html": (nested(300_000), {"": "bottom", "div": "\n".join(div_lines(300_000))}),
}

failures = []
with tempfile.TemporaryDirectory() as folder:
    for name, (page, expected) in PAGES.items():
        path = pathlib.Path(folder) / name
        path.write_text(page)
        for selector, text in expected.items():
            for stack, limit in (("default stack", None), ("1 MiB stack", small_stack)):
                start = time.monotonic()
                run = subprocess.run([PROBE, "page", str(path), selector], capture_output=True, text=True,
                                     preexec_fn=limit, timeout=120)
                took = time.monotonic() - start
                what = f"{name} {selector or 'body'!r} with the {stack}"
                if run.returncode != 0:
                    failures.append(f"{what}: exit {run.returncode} {run.stderr[-300:]}")
                    continue
                got = json.loads(run.stdout)
                if got.get("text") != text:
                    failures.append(f"{what}: {json.dumps(got)[:300]}")
                if took > MOST_SECONDS:
                    failures.append(f"{what}: took {took:.1f} s")
                print(f"{what}: {took:.2f} s")

for failure in failures:
    print(failure)
print(f"{len(PAGES)} deep pages read, {len(failures)} failures")
sys.exit(1 if failures else 0)
