#!/usr/bin/env python3
"""What the footprint benchmark reads from /proc, the same way for Quillory and for CopyQ.

  footprint_measure.py memory PID    -> {"pssKb", "rssKb", "processes"} of PID and its descendants
  footprint_measure.py tree PID      -> PID and its live descendants, as a JSON list
  footprint_measure.py cpu PID       -> {"seconds"}: user + system time of PID and its descendants
  footprint_measure.py files PID     -> the files they map (one a line)
  footprint_measure.py evict < FILES -> drops those files from the page cache (a cold start)
"""
import json
import os
import sys

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The fields after the command name, which is in parentheses and may hold blanks.
    return stat[stat.rindex(")") + 2:].split()


def tree(root):
    """root and every live descendant (the web processes run under bwrap, a child of the program)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = _stat_fields(entry)
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [int(root)]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def memory_kb(pids):
    pss = rss = count = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
            count += 1
        except OSError:
            pass
    return {"pssKb": pss, "rssKb": rss, "processes": count}


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = _stat_fields(pid)
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLOCK_TICKS


def mapped_files(pids):
    files = set()
    for pid in pids:
        try:
            files.add(os.readlink(f"/proc/{pid}/exe"))
            with open(f"/proc/{pid}/maps") as f:
                for line in f:
                    parts = line.split(maxsplit=5)
                    if len(parts) == 6 and parts[5].startswith("/"):
                        files.add(parts[5].strip())
        except OSError:
            pass
    return sorted(f for f in files if os.path.isfile(f))


def evict(files):
    for path in files:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "memory":
        print(json.dumps(memory_kb(tree(sys.argv[2]))))
    elif what == "tree":
        print(json.dumps(tree(sys.argv[2])))
    elif what == "cpu":
        print(json.dumps({"seconds": cpu_seconds(tree(sys.argv[2]))}))
    elif what == "files":
        print("\n".join(mapped_files(tree(sys.argv[2]))))
    elif what == "evict":
        evict([line.strip() for line in sys.stdin if line.strip()])
    else:
        sys.exit(f"unknown request {what}")
