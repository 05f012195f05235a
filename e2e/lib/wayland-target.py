# A native Wayland GTK window with one text field: the program a person pastes into in a Wayland
# session. Its app id is the first argument. It prints READY once shown, FOCUSED and UNFOCUSED as
# the toolkit sees the keyboard come and go, TEXT:<text> on every change of the field, and KEY:<chord> for
# every key pressed with Control held (a terminal's paste chord, which a text field does not paste).
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib  # noqa: E402

# Before Gtk's import, which opens the display.
GLib.set_prgname(sys.argv[1] if len(sys.argv) > 1 else 'quillory-paste-target')
Gdk.set_allowed_backends('wayland')
from gi.repository import Gtk  # noqa: E402

if 'Wayland' not in type(Gdk.Display.get_default()).__name__:
    sys.exit('not on a Wayland display')


def say(line):
    print(line, flush=True)


def on_key(_widget, event):
    if event.state & Gdk.ModifierType.CONTROL_MASK:
        name = Gdk.keyval_name(Gdk.keyval_to_lower(event.keyval)) or '?'
        shift = 'shift+' if event.state & Gdk.ModifierType.SHIFT_MASK else ''
        say(f'KEY:ctrl+{shift}{name}')
    return False


window = Gtk.Window(title='Wayland paste target')
window.set_default_size(420, 80)
entry = Gtk.Entry()
entry.connect('changed', lambda e: say('TEXT:' + e.get_text()))
window.connect('key-press-event', on_key)
window.connect('focus-in-event', lambda *a: say('FOCUSED'))
window.connect('focus-out-event', lambda *a: say('UNFOCUSED'))
window.connect('destroy', Gtk.main_quit)
window.add(entry)
window.show_all()
entry.grab_focus()
say('READY')
Gtk.main()
