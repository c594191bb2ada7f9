#!/usr/bin/env python3
"""Fails when the page's modules (ui/src) import each other in a circle.

Every import counts: values and types alike, re-exports, and the dynamic
imports of lazily loaded parts, since a module that reaches its importer
only at run time can't be read or tested without it either. Only relative
imports of the page's own TypeScript files are followed; packages, styles and
raw files are not. Each circle is printed once, as the chain of files that
closes it. Usage: check_page_imports.py [REPO]
"""
import os
import re
import subprocess
import sys

SOURCE = re.compile(r'\.tsx?$')
# `import … from "x"` and `export … from "x"`, over several lines when the
# names are listed one a line; the names hold nothing but identifiers,
# braces, commas, `*` and `as`, so a match never runs into the next statement.
FROM = re.compile(r'^[ \t]*(?:import|export)\s+(?:type\s+)?[\w$*{},\s]+?\s+from\s*["\']([^"\']+)["\']', re.M)
BARE = re.compile(r'^[ \t]*import\s*["\']([^"\']+)["\']', re.M)
DYNAMIC = re.compile(r'\bimport\(\s*["\']([^"\']+)["\']\s*\)')
ROOT = os.path.join('ui', 'src')


def page_sources(repo):
    top = os.path.join(repo, ROOT)
    if os.path.exists(os.path.join(repo, '.git')):
        listed = subprocess.run(['git', '-C', repo, 'ls-files', '--cached', '--others', '--exclude-standard', ROOT],
                                capture_output=True, text=True, check=True).stdout.split('\n')
        paths = [os.path.relpath(os.path.join(repo, p), top) for p in listed if p and os.path.exists(os.path.join(repo, p))]
    else:
        paths = [os.path.relpath(os.path.join(folder, name), top) for folder, _, names in os.walk(top) for name in names]
    return sorted(p for p in paths if SOURCE.search(p) and 'node_modules' not in p.split(os.sep))


def resolve(importer, name, known):
    if not name.startswith('.'):
        return None  # a package
    base = os.path.normpath(os.path.join(os.path.dirname(importer), name))
    for candidate in (base, base + '.ts', base + '.tsx', os.path.join(base, 'index.ts'), os.path.join(base, 'index.tsx')):
        if candidate in known:
            return candidate
    return None  # a style sheet, a raw file or something outside the page


def imports_of(repo, path, known):
    with open(os.path.join(repo, ROOT, path), encoding='utf-8', errors='replace') as source:
        text = source.read()
    names = [m.group(1) for pattern in (FROM, BARE, DYNAMIC) for m in pattern.finditer(text)]
    return sorted({target for name in names if (target := resolve(path, name, known)) is not None})


def circles(graph):
    """The strongly connected groups of more than one file (or a file that
    imports itself), by Tarjan's algorithm, without recursion."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(graph[start]))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, rest = work[-1]
            step = next(rest, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(graph[step])))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in graph[node]:
                    found.append(sorted(group))
    return found


def chain(graph, group):
    """One circle through the group's first file, shortest first."""
    members, first = set(group), group[0]
    came = {first: None}
    queue = [first]
    for node in queue:
        for step in graph[node]:
            if step == first:
                path = []
                while node is not None:
                    path.append(node)
                    node = came[node]
                return path[::-1] + [first]
            if step in members and step not in came:
                came[step] = node
                queue.append(step)
    return group


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    files = page_sources(repo)
    known = set(files)
    graph = {path: imports_of(repo, path, known) for path in files}
    found = circles(graph)
    for group in found:
        more = f' ({len(group)} files in all)' if len(group) > 2 else ''
        print(' -> '.join(chain(graph, group)) + more)
    print(f'{len(files)} files, {len(found)} import circles')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
