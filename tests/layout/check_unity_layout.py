#!/usr/bin/env python3
"""Fails when which files share a unity unit depends on the machine.

Configures the source as a machine of two cores and as one of many would
and compares every unit's list of files with the build's own: a pair of files
whose file-local helpers clash must break every build, CI's among them, or
none. Usage: check_unity_layout.py SOURCE BUILD CMAKE
"""
import pathlib
import subprocess
import sys
import tempfile


def units(build):
    # Generated sources are named by the build folder's path.
    return {str(path.relative_to(build)): path.read_text(encoding='utf-8').replace(str(build), '<build>')
            for path in sorted(build.glob('**/Unity/unity_*'))
            if path.suffix in ('.c', '.cxx')}


def configure(source, build, cmake, jobs, build_type):
    subprocess.run([cmake, '-S', source, '-B', build, '-G', 'Ninja',
                    f'-DCMAKE_BUILD_TYPE={build_type}', f'-DVANTREL_COMPILE_JOBS={jobs}'],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    source, own, cmake = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    build_type = next(line.split('=', 1)[1] for line in (own / 'CMakeCache.txt').read_text().splitlines()
                      if line.startswith('CMAKE_BUILD_TYPE:'))
    expected = units(own)
    if not expected:
        sys.exit(f'{own} has no unity units')
    failed = False
    for jobs in (2, 64):
        with tempfile.TemporaryDirectory() as scratch:
            configure(source, scratch, cmake, jobs, build_type)
            got = units(pathlib.Path(scratch))
        for unit in sorted(set(expected) | set(got)):
            if expected.get(unit) != got.get(unit):
                print(f'{unit} holds other files when configured for {jobs} compile jobs')
                failed = True
    if failed:
        sys.exit(1)
    print(f'{len(expected)} unity units, the same for 2 and 64 compile jobs')


if __name__ == '__main__':
    main()
