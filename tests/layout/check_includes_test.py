#!/usr/bin/env python3
"""The include checker on small trees: it passes a tree whose includes point
down, and names the file and line of one that points up."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')
LAYERS = """[base]
src/base
[store]
src/pipelines/store
[kinds]
src/pipelines/kinds
[root]
src/main.cpp
"""
CASES = [
    # (name, {path: text}, expected exit code, text the output must hold)
    ('downward', {'src/pipelines/kinds/spec.hpp': '#include "pipelines/store/model.hpp"\n'}, 0, '0 upward includes'),
    ('upward', {'src/pipelines/store/model.cpp': '#include <vector>\n\n#include "pipelines/kinds/spec.hpp"\n'}, 1,
     'src/pipelines/store/model.cpp:3: [store] includes "pipelines/kinds/spec.hpp" of [kinds]'),
    ('relative upward', {'src/base/text.cpp': '#include "../pipelines/store/model.hpp"\n'}, 1,
     'src/base/text.cpp:1: [base] includes "../pipelines/store/model.hpp" of [store]'),
    ('root includes anything', {'src/main.cpp': '#include "pipelines/kinds/spec.hpp"\n'}, 0, '0 upward includes'),
    ('system and unknown headers', {'src/base/text.cpp': '#include "version.hpp"\n#include <string>\n'}, 0,
     '0 upward includes'),
    ('unplaced file', {'src/extra/thing.cpp': '\n'}, 1, 'src/extra/thing.cpp: no layer in layers.txt names it'),
]
BASE_FILES = {'src/base/text.hpp': '', 'src/pipelines/store/model.hpp': '', 'src/pipelines/kinds/spec.hpp': '',
              'src/main.cpp': ''}


def run(files):
    with tempfile.TemporaryDirectory() as repo:
        with open(os.path.join(repo, 'layers.txt'), 'w') as out:
            out.write(LAYERS)
        for path, text in {**BASE_FILES, **files}.items():
            os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(repo, path), 'w') as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECKER, repo], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


failed = 0
for name, files, code, expected in CASES:
    got_code, output = run(files)
    if got_code != code or expected not in output:
        failed += 1
        print(f'FAIL {name}: exit {got_code}, wanted {code} with {expected!r}; output:\n{output}')
print(f'{len(CASES) - failed} passed, {failed} failed')
sys.exit(1 if failed else 0)
