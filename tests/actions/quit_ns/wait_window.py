#!/usr/bin/python3
"""Waits until a mapped top-level window names the pid in _NET_WM_PID
(zenity's GTK writes it), then exits 0; after the seconds given (what is left
of the test's budget), 1."""
import sys
import time

from Xlib import X, Xatom, display

pid = int(sys.argv[1])
d = display.Display()
root = d.screen().root
wm_pid = d.intern_atom("_NET_WM_PID")
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    for child in root.query_tree().children:
        try:
            if child.get_attributes().map_state != X.IsViewable:
                continue
            prop = child.get_full_property(wm_pid, Xatom.CARDINAL)
        except Exception:
            continue
        if prop and pid in prop.value:
            sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
