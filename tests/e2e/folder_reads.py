#!/usr/bin/env python3
"""Counts the rounds in which something opened a folder: folder_reads.py <folder>.

Prints "ready" once it watches, and the count when ended with SIGTERM. Opens
less than 10 s apart are one round: watchers that check on the same minute
open the folder within a second of each other."""
import ctypes
import os
import select
import signal
import sys
import time

IN_OPEN = 0x20

libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(sys.argv[1]), IN_OPEN) < 0:
    sys.exit(f"can't watch {sys.argv[1]}: {os.strerror(ctypes.get_errno())}")
rounds = 0
last = None


def ended(*_):
    print(rounds, flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, ended)
print("ready", flush=True)
while True:
    select.select([fd], [], [])
    os.read(fd, 65536)
    now = time.monotonic()
    if last is None or now - last >= 10:
        rounds += 1
    last = now
