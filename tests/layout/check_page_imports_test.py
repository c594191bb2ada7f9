#!/usr/bin/env python3
"""The page's import-circle checker on small trees: it passes imports that
only point down, and names the chain of files of each circle, whatever kind
of import closes it."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_page_imports.py')
BASE_FILES = {'leaf.ts': 'export const leaf = 1;\n', 'theme.css': ''}
CASES = [
    # (name, {path under ui/src: text}, expected exit code, text the output must hold)
    ('downward', {'a.ts': 'import { leaf } from "./leaf";\nimport "./theme.css";\nimport { x } from "react";\n',
                  'b/c.tsx': 'import { a } from "../a";\n'}, 0, '3 files, 0 import circles'),
    ('two files', {'a.ts': 'import { b } from "./b";\n', 'b.ts': 'export { a } from "./a";\n'}, 1, 'a.ts -> b.ts -> a.ts'),
    ('types only', {'a.ts': 'import type { B } from "./b";\n', 'b.ts': 'import { type A, other } from "./a";\n'}, 1,
     'a.ts -> b.ts -> a.ts'),
    ('names one a line', {'a.ts': 'import {\n  b,\n  type B,\n} from "./b";\n', 'b.ts': 'import * as a from "./a";\n'}, 1,
     'a.ts -> b.ts -> a.ts'),
    ('lazy import', {'a.tsx': 'const B = lazy(() => import("./b"));\n', 'b.tsx': 'import { a } from "./a";\n'}, 1,
     'a.tsx -> b.tsx -> a.tsx'),
    ('through folders', {'a/x.ts': 'import { y } from "../b/y";\n', 'b/y.ts': 'import { z } from "./z";\n',
                         'b/z.ts': 'import { x } from "../a/x";\n'}, 1, 'a/x.ts -> b/y.ts -> b/z.ts -> a/x.ts'),
    ('itself', {'a.ts': 'import { a } from "./a";\n'}, 1, 'a.ts -> a.ts'),
    ('a folder index', {'a.ts': 'import { b } from "./b";\n', 'b/index.ts': 'import { a } from "../a";\n'}, 1,
     'a.ts -> b/index.ts -> a.ts'),
    ('code that only mentions an import', {'a.ts': 'const note = \'import { b } from "./b"\';\nexport const f = () => note;\n',
                                           'b.ts': 'import { f } from "./a";\n'}, 0, '0 import circles'),
]


def run(files):
    with tempfile.TemporaryDirectory() as repo:
        for path, text in {**BASE_FILES, **files}.items():
            full = os.path.join(repo, 'ui', 'src', path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as out:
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
