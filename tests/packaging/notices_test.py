#!/usr/bin/env python3
"""THIRD_PARTY_NOTICES.txt against what the build really used.

Read the way the About dialog reads it, the notices must hold an entry, with a
licence and its texts, for each of:
  - the page's npm packages that aren't development ones (ui's lock file);
  - every Debian package whose library a shipped program needs (objdump's
    NEEDED entries, found through ldconfig) or opens with dlopen (src/);
  - every Debian package whose headers the shipped programs were compiled
    with (ninja's header records) and whose code no loaded library brings,
    that is code compiled in, and every npm package whose sources were.
The count in "SOFTWARE (<n>)" must be the number of its entries.

    notices_test.py <build folder> <source folder>
"""
import json
import os
import re
import subprocess
import sys
import unittest

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
SHIPPED = ["vantrel", "vantrel-sandbox", "vantrel-mcp-bridge", "vantrel-browser-host"]
# The kernel's interface headers: the Linux syscall note keeps programs that
# use them out of the kernel's licence.
NOT_COMPILED_IN = {"linux"}


def sanitizer_build():
    """Whether BUILD is a sanitizer build (make sanitize, make tsan): clang's
    runtimes and headers go into its programs, which are never shipped."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return any(re.match(r"VANTREL_SANITIZE:STRING=.+", line) for line in f)


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def parse_notices(text):
    """The groups as the About dialog parses them (ui/src/main/notices.ts)."""
    lines = text.replace("\r\n", "\n").split("\n")
    data = lines.index("DATA")
    software = next(i for i, line in enumerate(lines) if line.startswith("SOFTWARE ("))
    licences = lines.index("LICENCE TEXTS AND NOTICES")
    assert data < software < licences

    def entries(part):
        out = []
        for line in part:
            if re.match(r"^ {2}\S", line):
                out.append({"title": line.strip(), "lines": [], "texts": []})
            elif re.match(r"^ {4}\S", line) and out:
                detail = line[4:]
                texts = re.match(r"^Texts:\s+(.*)$", detail)
                if texts:
                    out[-1]["texts"] += [t.strip() for t in re.split(r",\s*", texts.group(1)) if t.strip()]
                else:
                    out[-1]["lines"].append(re.sub(r":\s+", ": ", detail, count=1))
        return out

    ids = set()
    for i in range(licences + 1, len(lines) - 2):
        head = re.match(r"^(T\d+) \((.*)\)$", lines[i + 1])
        rule = re.compile(r"^[-=]{20,}$")
        if rule.match(lines[i]) and head and rule.match(lines[i + 2]):
            ids.add(head.group(1))
    count = int(re.match(r"^SOFTWARE \((\d+)\)$", lines[software]).group(1))
    return entries(lines[data + 1:software]), entries(lines[software + 1:licences]), ids, count


def library_paths():
    """soname -> path, as the loader's cache lists them for this machine."""
    paths = {}
    for line in run("ldconfig", "-p").splitlines()[1:]:
        match = re.match(r"^\s*(\S+) \(([^)]*)\) => (\S+)$", line)
        if match and "x86-64" in match.group(2):
            paths.setdefault(match.group(1), match.group(3))
    return paths


def owners(paths):
    """path -> Debian package, for the paths some package holds."""
    owned = {}
    wanted = sorted(set(paths))
    for chunk in range(0, len(wanted), 500):
        batch = wanted[chunk:chunk + 500]
        # Merged /usr: dpkg knows a library under the name its package gave it.
        asked = batch + [p[4:] for p in batch if p.startswith("/usr/")] + ["/usr" + p for p in batch if not p.startswith("/usr/")]
        done = subprocess.run(["dpkg-query", "-S"] + asked, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            package, _, path = line.partition(": ")
            for name in (path, "/usr" + path, path[4:] if path.startswith("/usr/") else None):
                if name:
                    owned.setdefault(name, package.split(":")[0].split(",")[0])
    return owned


def source_of(packages):
    sources = {}
    for package in sorted(set(packages)):
        sources[package] = run("dpkg-query", "-W", "-f=${source:Package}", package).strip()
    return sources


class Notices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, "THIRD_PARTY_NOTICES.txt"), encoding="utf-8") as f:
            cls.data, cls.software, cls.text_ids, cls.count = parse_notices(f.read())
        cls.titles = {e["title"] for e in cls.software}
        cls.packages = {e["title"].split(" ")[0] for e in cls.software}

    def require(self, names, why):
        missing = sorted(n for n in names if n not in self.packages)
        self.assertEqual(missing, [], f"no entry for {why}")

    def test_the_heading_counts_the_entries_and_each_names_a_licence_and_its_texts(self):
        self.assertEqual(self.count, len(self.software))
        self.assertEqual(len(self.titles), len(self.software), "an entry is listed twice")
        for entry in self.data + self.software:
            with self.subTest(entry["title"]):
                self.assertTrue(any(line.startswith("Licence: ") and len(line) > 9 for line in entry["lines"]))
                self.assertTrue(entry["texts"])
                self.assertLessEqual(set(entry["texts"]), self.text_ids)
        self.assertTrue(any("DB-IP" in " ".join(e["lines"]) for e in self.data))

    def test_every_package_of_the_page_has_an_entry(self):
        with open(os.path.join(SOURCE, "ui", "package-lock.json"), encoding="utf-8") as f:
            packages = json.load(f)["packages"]
        expected = set()
        for key, package in packages.items():
            if not key or package.get("dev") or package.get("devOptional"):
                continue
            expected.add(f"{key.rsplit('node_modules/', 1)[1]} {package['version']}")
        self.assertTrue(expected)
        self.assertEqual(sorted(expected - self.titles), [])

    def test_every_library_the_programs_link_or_open_has_an_entry(self):
        sonames = set()
        for program in SHIPPED:
            dynamic = run("objdump", "-p", os.path.join(BUILD, program))
            sonames |= set(re.findall(r"^\s+NEEDED\s+(\S+)$", dynamic, re.M))
        for root, _, files in os.walk(os.path.join(SOURCE, "src")):
            for name in files:
                if name.endswith(".cpp"):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        sonames |= set(re.findall(r'dlopen\("([^"]+)"', f.read()))
        self.assertIn("libayatana-appindicator3.so.1", sonames)
        paths = library_paths()
        self.assertEqual(sorted(s for s in sonames if s not in paths), [], "libraries not on this computer")
        owned = owners(paths[s] for s in sonames)
        packages = {owned[os.path.realpath(paths[s])] if os.path.realpath(paths[s]) in owned else owned[paths[s]]
                    for s in sonames}
        self.require(packages, "a linked or opened library")

    def test_what_is_compiled_in_has_an_entry(self):
        objects = [line for line in run("ninja", "-C", BUILD, "-t", "inputs", *SHIPPED).splitlines()]
        headers = set()
        compiled_outputs = [o for o in objects if o.endswith((".o", ".gch"))]
        for line in run("ninja", "-C", BUILD, "-t", "deps", *compiled_outputs).splitlines():
            path = line.strip()
            if path.startswith("/") and not path.startswith((SOURCE + "/", BUILD + "/")):
                headers.add(os.path.normpath(path))
        sources = [os.path.normpath(os.path.join(BUILD, o)) for o in objects]
        self.assertTrue(any(h.startswith("/usr/include/nlohmann/") for h in headers), "no header records read")

        # npm packages whose sources were compiled.
        holders = set()
        for path in sources + sorted(headers):
            if "/node_modules/" in path and not path.startswith(os.path.join(SOURCE, "ui") + "/"):
                folder = os.path.dirname(path)
                while not os.path.exists(os.path.join(folder, "package.json")):
                    folder = os.path.dirname(folder)
                with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
                    holders.add(json.load(f)["name"])
        self.assertIn("qjsc", holders)
        for holder in holders:
            self.assertTrue(any(holder in " ".join(e["lines"]) for e in self.software), f"no entry for npm {holder}")

        # Debian packages: compiled in unless a loaded library comes from the same source.
        system = sorted(headers | {p for p in sources if p.startswith("/usr/") or p.startswith("/lib")})
        owned = owners(system)
        used = {owned[p] for p in system if p in owned}
        loaded = set()
        for program in SHIPPED:
            for line in run("ldd", os.path.join(BUILD, program)).splitlines():
                match = re.search(r"=> (/\S+)", line)
                if match:
                    loaded.add(os.path.realpath(match.group(1)))
        loaded_owned = owners(loaded)
        loaded_packages = {loaded_owned[p] for p in loaded if p in loaded_owned}
        sources_of = source_of(used | loaded_packages | self._debian_entries())
        brought = {sources_of[p] for p in loaded_packages} | {sources_of[p] for p in self._debian_entries()}
        compiled = sorted(p for p in used if sources_of[p] not in brought and sources_of[p] not in NOT_COMPILED_IN
                          and not (sanitizer_build() and sources_of[p].startswith("llvm-toolchain-")))
        self.assertEqual(compiled, [], "compiled in without an entry")
        self.require({"nlohmann-json3-dev", "libgumbo-dev", "wasi-libc"}, "code compiled in")

    def _debian_entries(self):
        return {e["title"].split(" ")[0] for e in self.software if any(l.startswith("Source: Debian package") for l in e["lines"])}


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
