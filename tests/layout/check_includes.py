#!/usr/bin/env python3
"""Fails when a file of src/ or runner/ includes a file of a higher layer.

The layers are the sections of layers.txt, lowest first; a file belongs to the
section whose path names it most closely. Files of the "root" section may
include anything. Usage: check_includes.py [REPO]
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = re.compile(r'\.(c|cc|cpp|h|hpp|hpp\.in)$')
ROOTS = ('src', 'runner')


def read_layers(path):
    order, rows = [], {}
    for number, line in enumerate(open(path, encoding='utf-8'), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        if line.startswith('[') and line.endswith(']'):
            order.append(line[1:-1])
        elif not order:
            sys.exit(f'{path}:{number}: a path before the first [layer]')
        elif line in rows:
            sys.exit(f'{path}:{number}: {line} is already in [{order[rows[line]]}]')
        else:
            rows[line.rstrip('/')] = len(order) - 1
    return order, rows


def layer_of(path, rows):
    best = None
    for prefix, rank in rows.items():
        if path == prefix or path.startswith(prefix + '/'):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, rank)
    return None if best is None else best[1]


def tracked_sources(repo):
    if os.path.isdir(os.path.join(repo, '.git')) or os.path.isfile(os.path.join(repo, '.git')):
        listed = subprocess.run(['git', '-C', repo, 'ls-files', '--cached', '--others', '--exclude-standard', *ROOTS],
                                capture_output=True, text=True, check=True).stdout.split('\n')
    else:
        listed = [os.path.relpath(os.path.join(folder, name), repo)
                  for root in ROOTS for folder, _, names in os.walk(os.path.join(repo, root)) for name in names]
    return sorted(p for p in listed if SOURCE.search(p) and '/node_modules/' not in p)


def resolve(repo, including, name, known):
    here = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if here in known:
        return here
    for root in ROOTS:
        candidate = os.path.normpath(os.path.join(root, name))
        if candidate in known:
            return candidate
    return None  # a system, generated or third-party header


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    order, rows = read_layers(os.path.join(repo, 'layers.txt'))
    root = order.index('root') if 'root' in order else None
    files = tracked_sources(repo)
    known = set(files)
    faults = []
    for path in files:
        own = layer_of(path, rows)
        if own is None:
            faults.append(f'{path}: no layer in layers.txt names it')
            continue
        if own == root:
            continue
        with open(os.path.join(repo, path), encoding='utf-8', errors='replace') as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(repo, path, match.group(1), known)
                if target is None:
                    continue
                theirs = layer_of(target, rows)
                if theirs is not None and theirs > own:
                    faults.append(f'{path}:{number}: [{order[own]}] includes "{match.group(1)}" of [{order[theirs]}]')
    for fault in faults:
        print(fault)
    print(f'{len(files)} files, {len(faults)} upward includes')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
