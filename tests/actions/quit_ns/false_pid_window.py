#!/usr/bin/python3
"""A window whose _NET_WM_PID names another process; it takes part in
WM_DELETE_WINDOW and prints "closed" and exits if it is ever asked to close."""
import sys

from Xlib import X, Xatom, display

pid = int(sys.argv[1])
d = display.Display()
screen = d.screen()
window = screen.root.create_window(0, 0, 200, 100, 0, screen.root_depth, X.InputOutput, X.CopyFromParent)
wm_pid = d.intern_atom("_NET_WM_PID")
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
window.change_property(wm_pid, Xatom.CARDINAL, 32, [pid])
window.change_property(protocols, Xatom.ATOM, 32, [delete])
window.map()
d.sync()
print("mapped", flush=True)
while True:
    event = d.next_event()
    if event.type == X.ClientMessage and event.client_type == protocols:
        print("closed", flush=True)
        sys.exit(0)
