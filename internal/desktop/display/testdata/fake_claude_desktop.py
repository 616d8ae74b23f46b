# A stand-in for Claude Desktop's window and for the window manager around
# it: one window carrying _NET_WM_PID, listed in _NET_CLIENT_LIST on the
# root; map requests are granted, and every _NET_ACTIVE_WINDOW request is
# appended to the file named by the first argument as "<window> <source>".
# Prints the window id once it is shown, and "settled" for every
# TOLV_TEST_SETTLE client message: X hands a client its events in order, so
# by then every map request that came before it has been granted.
import os
import sys

from Xlib import X, display

events_path = sys.argv[1]
d = display.Display()
root = d.screen().root
root.change_attributes(event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
window = root.create_window(0, 0, 200, 100, 0, d.screen().root_depth)
window.change_property(d.intern_atom("_NET_WM_PID"), d.intern_atom("CARDINAL"), 32, [os.getpid()])
window.map()
root.change_property(d.intern_atom("_NET_CLIENT_LIST"), d.intern_atom("WINDOW"), 32, [window.id])
root.change_property(d.intern_atom("_NET_ACTIVE_WINDOW"), d.intern_atom("WINDOW"), 32, [window.id])
d.sync()
print(window.id, flush=True)
active = d.intern_atom("_NET_ACTIVE_WINDOW")
settle = d.intern_atom("TOLV_TEST_SETTLE")
while True:
    e = d.next_event()
    if e.type == X.MapRequest:
        e.window.map()
        d.sync()
    elif e.type == X.ClientMessage and e.client_type == active:
        with open(events_path, "a") as f:
            f.write("%d %d\n" % (e.window.id, e.data[1][0]))
    elif e.type == X.ClientMessage and e.client_type == settle:
        print("settled", flush=True)
