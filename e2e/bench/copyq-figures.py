#!/usr/bin/env python3
"""CopyQ's figures for the footprint benchmark, taken from outside through its command line.

Runs inside its own virtual desktop (scripts/with-desktop) and prints one JSON object:
  python3 copyq-figures.py RUNS IMAGE.png...
Readiness is the first answer of `copyq count`; an image counts as taken once `copyq read ? 0`
lists image/png; memory is the proportional and the resident set of CopyQ and its helpers.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

from footprint_measure import evict, mapped_files, memory_kb, tree

HOME = os.environ["HOME"]
STATE_DIRS = [os.path.join(HOME, ".config", "copyq"), os.path.join(HOME, ".local", "share", "copyq")]
IDLE_S = 10


def ms(start):
    return (time.monotonic() - start) * 1000


def cli(*args, timeout=10):
    try:
        return subprocess.run(["copyq", *args], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def answers():
    r = cli("count", timeout=5)
    return r is not None and r.returncode == 0


class Clipboard:
    """Serves content with xclip; ending xclip leaves the clipboard without an owner."""

    def __init__(self):
        self.owner = None

    def serve(self, path, mime=None):
        self.clear()
        target = ["-t", mime] if mime else []
        self.owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", *target, "-i", path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def clear(self):
        if self.owner:
            self.owner.kill()
            self.owner.wait()
            self.owner = None
            time.sleep(0.2)


def start_copyq():
    for d in STATE_DIRS:
        shutil.rmtree(d, ignore_errors=True)
    started = time.monotonic()
    server = subprocess.Popen(["copyq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    while not answers():
        if ms(started) > 60_000:
            raise RuntimeError("CopyQ did not answer within 60 s")
        time.sleep(0.02)
    return server, ms(started)


def stop_copyq(server):
    cli("exit", timeout=10)
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()


def wait_monitoring(clipboard, marker_path):
    """CopyQ answers before its clipboard monitor runs, and the monitor takes only changes that
    come after it started: a marker text, copied anew each second, shows when it runs."""
    started = time.monotonic()
    while True:
        clipboard.serve(marker_path)
        for _ in range(10):
            time.sleep(0.1)
            r = cli("read", "0", timeout=5)
            if r is not None and r.stdout.strip() == "copyq-bench-marker":
                clipboard.clear()
                cli("remove", "0")
                return ms(started)
        if ms(started) > 60_000:
            raise RuntimeError("CopyQ never took the marker text")


def lists_image():
    r = cli("read", "?", "0", timeout=10)
    return r is not None and "image/png" in r.stdout.split()


def main():
    runs = int(sys.argv[1])
    images = sys.argv[2:]
    marker = os.path.join(HOME, "marker.txt")
    with open(marker, "w") as f:
        f.write("copyq-bench-marker")
    clipboard = Clipboard()
    out = {"warm": [], "cold": []}

    # Start-up: a warm run first, then warm and cold (its files evicted from the cache) in turn.
    server, _ = start_copyq()
    files = mapped_files(tree(server.pid))
    stop_copyq(server)
    for _ in range(runs):
        server, took = start_copyq()
        out["warm"].append(took)
        stop_copyq(server)
        evict(files)
        server, took = start_copyq()
        out["cold"].append(took)
        stop_copyq(server)

    # At rest with an empty history and an empty clipboard.
    server, _ = start_copyq()
    wait_monitoring(clipboard, marker)
    time.sleep(IDLE_S)
    out["rest"] = memory_kb(tree(server.pid))
    stop_copyq(server)

    # Each image: a fresh CopyQ with an empty history, the copy timed until the CLI lists it.
    out["images"] = []
    for path in images:
        server, _ = start_copyq()
        wait_monitoring(clipboard, marker)
        started = time.monotonic()
        clipboard.serve(path, "image/png")
        listed = None
        while ms(started) < 120_000:
            if lists_image():
                listed = ms(started)
                break
            time.sleep(0.05)
        time.sleep(IDLE_S)
        out["images"].append({"path": path, "listedMs": listed, "idle": memory_kb(tree(server.pid))})
        clipboard.clear()
        stop_copyq(server)

    out["warmMs"] = statistics.median(out.pop("warm"))
    out["coldMs"] = statistics.median(out.pop("cold"))
    print(json.dumps(out))


if __name__ == "__main__":
    main()
