#!/usr/bin/env python3
"""The programs linked without debug information (benchmarks, probes, peers,
build tools) still name their functions, for profiles and crash reports, and
carry no debug sections. The benchmarks are read when they were built.

    symbols_test.py <build folder>/programs_without_debug_info.txt
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def faults_of(program):
    name, path = program
    faults = []
    symbols = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True)
    if not any(line.split()[1:] in (["T", "main"], ["t", "main"]) for line in symbols.stdout.splitlines()):
        faults.append(f"{name}: nm names no function main ({(symbols.stderr or symbols.stdout).strip()[:200]})")
    sections = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True).stdout
    if ".debug_info" in sections:
        faults.append(f"{name}: still carries .debug_info")
    return faults


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        listed = [line.split(" ") for line in f.read().splitlines() if line]
    # A program built only by name (the benchmarks: make bench, CI) is read
    # when it was built; every other one must be there.
    programs = [(fields[0], fields[1]) for fields in listed
                if fields[2:] != ["on-demand"] or os.path.exists(fields[1])]
    # nm's whole listing of the largest programs takes most of the time.
    with ThreadPoolExecutor(max_workers=4) as pool:
        faults = [fault for found in pool.map(faults_of, programs) for fault in found]
    for fault in faults:
        print(fault)
    if not programs:
        print(f"{sys.argv[1]} lists no program")
    return 1 if faults or not programs else 0


if __name__ == "__main__":
    sys.exit(main())
