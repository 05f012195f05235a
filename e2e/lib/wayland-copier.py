#!/usr/bin/env python3
"""A native Wayland GTK window that copies a text, as a person copying in a Wayland program.

    wayland-copier.py TEXT [--on-signal]

It copies at its first key press (sway grants a copy only with the serial of an input event), or
with --on-signal at SIGUSR1 (KWin grants it to the window with the keyboard focus), prints "copied"
and serves the copy until it is ended. It prints "shown" once its window is mapped and "focused" each time it gets the focus.
"""
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

text = sys.argv[1]
on_signal = "--on-signal" in sys.argv[2:]
copied = False


def copy(*_):
    global copied
    if not copied:
        copied = True
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
        print("copied", flush=True)
    return False


def focused(*_):
    print("focused", flush=True)
    return False


window = Gtk.Window(title="Wayland copier")
window.add(Gtk.Entry())
window.connect("key-press-event", lambda *_: copy() or False)
window.connect("focus-in-event", focused)
window.connect("map-event", lambda *_: print("shown", flush=True) or False)
window.connect("destroy", Gtk.main_quit)
if on_signal:
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda *_: copy() or True)
window.show_all()
Gtk.main()
