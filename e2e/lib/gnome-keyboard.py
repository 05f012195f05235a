# The person's keyboard in a GNOME session, where mutter offers no virtual keyboard: a remote-desktop
# session of mutter's own, on the session bus, whose keys are the seat's. The commands of
# wayland-keyboard.c, one a line on standard input:
#   press <evdev code> | release <evdev code>   a key goes down or up
#   mods <depressed mask>                        ignored: mutter keeps the modifier state itself
#   sync                                         answers "OK" once mutter has all of it
# It prints "READY" once the seat has the keyboard (mutter's seat has none until a key is sent).
import sys

from gi.repository import Gio, GLib

NAME = 'org.gnome.Mutter.RemoteDesktop'
SESSION = 'org.gnome.Mutter.RemoteDesktop.Session'
KEY_LEFTSHIFT = 42

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, args=None):
    return bus.call_sync(NAME, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 10_000, None)


path = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop', 'CreateSession').unpack()[0]
call(path, SESSION, 'Start')


def key(code, pressed):
    call(path, SESSION, 'NotifyKeyboardKeycode', GLib.Variant('(ub)', (code, pressed)))


key(KEY_LEFTSHIFT, True)
key(KEY_LEFTSHIFT, False)
print('READY', flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == 'press':
        key(int(words[1]), True)
    elif words[0] == 'release':
        key(int(words[1]), False)
    elif words[0] == 'sync':
        # A call answered after the keys: mutter has handled them.
        call(path, 'org.freedesktop.DBus.Peer', 'Ping')
        print('OK', flush=True)
