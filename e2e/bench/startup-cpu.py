#!/usr/bin/env python3
"""The CPU a warm start costs, process by process: figures that a loaded machine stretches in wall
time but hardly changes. Run inside a virtual desktop of its own (scripts/with-desktop):
  python3 startup-cpu.py RUNS NAME=COMMAND...
where COMMAND is `quillory:BINARY` (ready: the native log's line that the loading overlay is hidden),
`floor:BINARY` (webkit-floor.cpp with --stay; ready: its "loaded") or `copyq` (ready: its first answer
of `copyq count`). The programs take turns, one start each per round, after one unmeasured start
each (the disk cache, the program's own data: every measured start is a warm one). Each start prints
one JSON line: the name, the wall milliseconds to ready, the load, the CPU milliseconds (user +
system, children already ended included) of every process of its tree at that moment by command
name, and when each of them started (ms after the program, in clock ticks); a Quillory start also
has the times of its start-up marks. Under a fixed CPU load a start's wall time grows with the CPU
it needs, so the CPU figures say what a loaded machine will show.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

HOME = os.environ["HOME"]
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")
OVERLAY_HIDDEN = "[APP_INIT] Loading overlay hidden"
MARKS = {
    "native": "[quillory_lib] [info] Starting application",
    "setup": "[STARTUP] === APP SETUP STARTED ===",
    "page": "[APP_INIT] Running in:",
    "ready": OVERLAY_HIDDEN,
}


def identifier():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "native", "manifest", "build-settings.json")) as f:
        return json.load(f)["APP_IDENTIFIER"]


def log_dir():
    state = os.environ.get("XDG_STATE_HOME", os.path.join(HOME, ".local", "state"))
    return os.path.join(state, identifier(), "logs")


def program_log():
    folder = log_dir()
    if not os.path.isdir(folder):
        return ""
    text = []
    for name in sorted(os.listdir(folder)):
        try:
            with open(os.path.join(folder, name), errors="replace") as f:
                text.append(f.read())
        except OSError:
            pass
    return "\n".join(text)


def line_time(log, text):
    for line in log.split("\n"):
        if text in line:
            m = re.match(r"^\[(\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d\.\d{3})\]", line)
            if m:
                t = time.strptime(m.group(1), "%Y-%m-%d")
                day = time.mktime(t)
                return (day + int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))) * 1000
    return None


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        raw = f.read()
    comm = raw[raw.index("(") + 1 : raw.rindex(")")]
    fields = raw[raw.rindex(")") + 2 :].split()
    # fields[0] is the state (the third field of the file)
    ppid = int(fields[1])
    cpu = sum(int(x) for x in fields[11:15]) * TICK_MS  # utime stime cutime cstime
    started = int(fields[19]) * TICK_MS
    return comm, ppid, cpu, started


def tree_cpu(root):
    """CPU ms of every process below and with root, by command name, and when each name's first
    process started, in ms after root."""
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                procs[int(entry)] = stat(int(entry))
            except (OSError, ValueError):
                pass
    children = {}
    for pid, (_, ppid, _, _) in procs.items():
        children.setdefault(ppid, []).append(pid)
    out = {}
    started = {}
    todo = [root]
    while todo:
        pid = todo.pop()
        if pid in procs:
            comm, _, cpu, at = procs[pid]
            out[comm] = out.get(comm, 0) + cpu
            at -= procs[root][3]
            started[comm] = min(started.get(comm, at), at)
        todo.extend(children.get(pid, []))
    return out, started


def until(what, check, timeout_s=120):
    started = time.monotonic()
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() - started > timeout_s:
            raise RuntimeError(f"no {what} within {timeout_s} s")
        time.sleep(0.01)


def end(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    # The web and network processes end with their program; wait for the whole group.
    until("end of the process group", lambda: not group_alive(process.pid), 20)


def group_alive(pgid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getpgid(int(entry)) == pgid:
                    return True
            except OSError:
                pass
    return False


def start_quillory(binary):
    folder = log_dir()
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
    wall0 = time.time() * 1000
    t0 = time.monotonic()
    process = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    until("overlay hidden", lambda: OVERLAY_HIDDEN in program_log())
    took = (time.monotonic() - t0) * 1000
    cpu, started = tree_cpu(process.pid)
    log = program_log()
    marks = {}
    for name, text in MARKS.items():
        at = line_time(log, text)
        marks[name] = None if at is None else round(at - wall0)
    return process, took, cpu, started, marks


def start_floor(binary):
    t0 = time.monotonic()
    process = subprocess.Popen([binary, "--stay"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    line = process.stdout.readline()
    if b"loaded" not in line:
        raise RuntimeError("the floor ended before its page loaded")
    took = (time.monotonic() - t0) * 1000
    cpu, started = tree_cpu(process.pid)
    return process, took, cpu, started, {}


def copyq_answers():
    try:
        r = subprocess.run(["copyq", "count"], capture_output=True, timeout=5)
        return r.returncode == 0
    except subprocess.TimeoutExpired:
        return False


def start_copyq(_):
    t0 = time.monotonic()
    process = subprocess.Popen(["copyq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    until("answer", copyq_answers)
    took = (time.monotonic() - t0) * 1000
    cpu, started = tree_cpu(process.pid)
    return process, took, cpu, started, {}


def end_copyq(process):
    subprocess.run(["copyq", "exit"], capture_output=True, timeout=20)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        end(process)


STARTS = {"quillory": start_quillory, "floor": start_floor, "copyq": start_copyq}


def main():
    runs = int(sys.argv[1])
    programs = []
    for arg in sys.argv[2:]:
        name, command = arg.split("=", 1)
        kind, _, binary = command.partition(":")
        programs.append((name, kind, binary))
    for round_ in range(runs + 1):
        for name, kind, binary in programs:
            process, took, cpu, started, marks = STARTS[kind](binary)
            if kind == "copyq":
                end_copyq(process)
            else:
                end(process)
            if round_ == 0:
                continue
            record = {
                "name": name,
                "wall": round(took),
                "load": os.getloadavg()[0],
                "cpu": {k: round(v) for k, v in sorted(cpu.items())},
                "cpu_total": round(sum(cpu.values())),
                "started": {k: round(v) for k, v in sorted(started.items())},
            }
            if marks:
                record["marks"] = marks
            print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main()
