#!/usr/bin/python3
"""Waits up to 20 s until a mapped top-level window names the pid in
_NET_WM_PID (zenity's GTK writes it), then exits 0; else 1."""
import sys
import time

from Xlib import X, Xatom, display

pid = int(sys.argv[1])
d = display.Display()
root = d.screen().root
wm_pid = d.intern_atom("_NET_WM_PID")
deadline = time.time() + 20
while time.time() < deadline:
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
