#!/usr/bin/env python3
"""CopyQ's figures for the responsiveness benchmark, each run inside a virtual desktop of its own
(scripts/with-desktop):
  python3 copyq-responsiveness.py toggle X-TIMING RUNS [BEFORE...]
binds Alt+V to CopyQ's toggle() (a command with a global shortcut), starts it with that one
command, has its window made once and hidden again, and hands over to x-timing (see x-timing.c),
whose lines it prints as they stand;
  python3 copyq-responsiveness.py start RUNS
prints the milliseconds from each start with a fresh configuration to its first answer of
`copyq count`, one a line;
  python3 copyq-responsiveness.py search X-KEYS COUNT WIDTH HEIGHT KEY...
fills CopyQ's history with the first COUNT texts of search-history.js (the newest first, as in
Quillory), shows its window at WIDTH x HEIGHT with the keyboard focus, and hands over to x-keys (see
x-keys.c) with the keys, whose lines it prints as they stand.
"""
import os
import re
import shutil
import subprocess
import sys
import time

HOME = os.environ["HOME"]
CONFIG = os.path.join(HOME, ".config", "copyq")
COMMANDS = """[Commands]
1\\Command=copyq: toggle()
1\\GlobalShortcut=alt+v
1\\IsGlobalShortcut=true
1\\Name=Show or hide the window
size=1
"""


def cli(*args, timeout=10):
    try:
        return subprocess.run(["copyq", *args], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def until(what, check, timeout_s=60):
    started = time.monotonic()
    while not check():
        if time.monotonic() - started > timeout_s:
            raise RuntimeError(f"CopyQ: no {what} within {timeout_s} s")
        time.sleep(0.05)


def main_windows():
    """The ids of the main window (not the tray icon nor Qt's 1 x 1 helpers) while it is on the screen."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = re.findall(r'(0x[0-9a-f]+) "CopyQ": \("copyq" "copyq"\)\s+(\d+)x(\d+)', tree)
    return [window for window, w, h in found if int(w) >= 200 and int(h) >= 200]


def window_mapped():
    return len(main_windows()) > 0


def size_of(windows):
    if not windows:
        return None
    info = subprocess.run(["xwininfo", "-id", windows[0]], capture_output=True, text=True).stdout
    w = re.search(r"Width: (\d+)", info)
    h = re.search(r"Height: (\d+)", info)
    return (int(w.group(1)), int(h.group(1))) if w and h else None


def answers():
    r = cli("count", timeout=5)
    return r is not None and r.returncode == 0


def start():
    shutil.rmtree(CONFIG, ignore_errors=True)
    shutil.rmtree(os.path.join(HOME, ".local", "share", "copyq"), ignore_errors=True)
    os.makedirs(CONFIG)
    with open(os.path.join(CONFIG, "copyq-commands.ini"), "w") as f:
        f.write(COMMANDS)
    started = time.monotonic()
    server = subprocess.Popen(["copyq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    until("answer", answers)
    return server, (time.monotonic() - started) * 1000


def stop(server):
    cli("exit")
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


HERE = os.path.dirname(os.path.abspath(__file__))
# CopyQ draws its menu bar and, once a letter is typed, its filter field above the rows, and its
# scroll bar and tool bar right of them: the rows are what lies below and left of these many pixels
# of its window (the field's caret blinks above them).
ROWS_TOP = 56
ROWS_RIGHT = 60


def fill(count):
    """Adds the texts in chunks, each call's arguments oldest first: CopyQ puts each new item on top."""
    with open(os.path.join(HERE, "search-history.js")) as f:
        generator = f.read()
    script = generator + (
        f"var all = []; for (var i = 0; i < {count}; i++) all.push(searchHistoryText(i));"
        "for (var end = all.length; end > 0; end -= 500) add.apply(this, all.slice(Math.max(0, end - 500), end).reverse());"
    )
    r = cli("eval", script, timeout=600)
    if r is None or r.returncode != 0:
        raise RuntimeError(f"CopyQ did not take the history: {r and r.stderr}")
    held = int(cli("count").stdout.strip())
    if held != count:
        raise RuntimeError(f"CopyQ holds {held} items, not {count}")


def search(keys_tool, count, width, height, keys):
    server, _ = start()
    try:
        # CopyQ keeps at most 10,000 items in a tab.
        cli("config", "maxitems", str(count))
        fill(count)
        cli("show")
        until("window", window_mapped)
        for w in main_windows():
            subprocess.run(["xdotool", "windowsize", "--sync", w, width, height], capture_output=True, timeout=10)
            subprocess.run(["xdotool", "windowactivate", "--sync", w], capture_output=True, timeout=10)
        until("window at the size asked", lambda: size_of(main_windows()) == (int(width), int(height)), 10)
        # The pointer away from the rows: no hover, no tooltip.
        subprocess.run(["xdotool", "mousemove", "0", "0"], capture_output=True, timeout=10)
        time.sleep(2)
        out = subprocess.run([keys_tool, "CopyQ", str(ROWS_TOP), str(ROWS_RIGHT), *keys], capture_output=True, text=True,
                             timeout=len(keys) * 30)
        sys.stdout.write(out.stdout)
        sys.stderr.write(out.stderr)
    finally:
        stop(server)


def starts(runs):
    stop(start()[0])  # unmeasured: the disk cache
    for _ in range(runs):
        server, took = start()
        print(f"{took:.1f}", flush=True)
        stop(server)


def toggle(timing, runs, before):
    server, _ = start()
    try:
        # Qt makes the window on its first show: x-timing looks for it, hidden.
        cli("show")
        until("window", window_mapped)
        time.sleep(1)
        cli("hide")
        time.sleep(1)
        out = subprocess.run([timing, "CopyQ", runs, *before], capture_output=True, text=True, timeout=int(runs) * 30)
        sys.stdout.write(out.stdout)
        sys.stderr.write(out.stderr)
    finally:
        stop(server)


if __name__ == "__main__":
    if sys.argv[1] == "start":
        starts(int(sys.argv[2]))
    elif sys.argv[1] == "search":
        search(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        toggle(sys.argv[2], sys.argv[3], sys.argv[4:])
