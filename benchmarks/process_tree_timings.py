"""Times `vantrel-reader processes CAPTURE --tree` on crafted process tables.

    python3 benchmarks/process_tree_timings.py [--keep DIR]

Writes captures whose process table alone is crafted (a chain of 3,000 and
of 50,000 processes, 60,000 entries of one pid naming it as their parent, a
star of 100,000 children, a binary tree of 32,767) and runs the tree in
each format, printing the wall time, the peak resident memory of the run
and the output's size against the targets: each run within TARGET_SECONDS
and TARGET_MIB, its output within OUTPUT_BYTES_PER_PROCESS per process.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capture_writer"))

import pml_writer as w  # noqa: E402

T0 = w.filetime(2024, 1, 17, 21, 20, 0)
SECOND = 10 ** 7
TARGET_SECONDS = 10.0
TARGET_MIB = 1024
OUTPUT_BYTES_PER_PROCESS = 1000


def chain(n):
    return [(1000 + i, 999 + i if i else 1, T0 + i * SECOND) for i in range(n)]


def same_pid(n):
    return [(77, 77, T0 + i * SECOND) for i in range(n)]


def star(n):
    return [(4, 0, T0)] + [(8 + 4 * i, 4, T0 + (i + 1) * SECOND) for i in range(n)]


def binary(levels):
    return [(4 * k, 4 * (k // 2), T0 + k * SECOND) for k in range(1, 2 ** levels)]


CASES = [("chain of 3,000", lambda: chain(3000)), ("chain of 50,000", lambda: chain(50000)),
         ("60,000 of one pid, own parent", lambda: same_pid(60000)),
         ("star of 100,000", lambda: star(100000)), ("binary tree of 32,767", lambda: binary(15))]


def write(path, table):
    c = w.Capture()
    for i, (pid, parent_pid, start) in enumerate(table):
        c.add_process(i, pid=pid, parent_pid=parent_pid, start_time=start, process_name="x.exe")
    c.add_event(process_index=0, event_class=w.EC_PROCESS, operation=3)
    c.write(path)


def measure(args):
    """(seconds, peak MiB, output bytes, exit status) of one run."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([sys.executable, "-m", "vantrel_reader", *args], stdout=out,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
        size = out.seek(0, os.SEEK_END)
    return seconds, usage.ru_maxrss / 1024, size, os.waitstatus_to_exitcode(status)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keep", help="write the captures to this folder and keep them")
    args = ap.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="tree-timings-")
    os.makedirs(folder, exist_ok=True)
    print("%-30s %-6s %8s %9s %11s  %s" % ("case", "format", "seconds", "peak MiB", "output",
                                           "within targets"))
    failed = 0
    for name, make in CASES:
        table = make()
        path = os.path.join(folder, name.replace(" ", "_").replace(",", "") + ".pml")
        write(path, table)
        for fmt in ("table", "json", "csv"):
            seconds, mib, size, code = measure(["processes", path, "--tree", "--format", fmt])
            ok = (code == 0 and seconds <= TARGET_SECONDS and mib <= TARGET_MIB
                  and size <= OUTPUT_BYTES_PER_PROCESS * len(table))
            failed += not ok
            print("%-30s %-6s %8.2f %9.0f %11d  %s" % (name, fmt, seconds, mib, size,
                                                       "yes" if ok else "NO (exit %d)" % code))
    print("targets: %.0f s, %d MiB, %d output bytes per process"
          % (TARGET_SECONDS, TARGET_MIB, OUTPUT_BYTES_PER_PROCESS))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
