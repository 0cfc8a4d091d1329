"""A capture cut while a call reads it: the call ends with RuntimeError,
the process lives on; a bus error that is not the reader's ends the process
as it would without the reader."""

import signal
import subprocess
import sys

import pml_writer as w

CHILD = r"""
import os, sys, threading, time, _pml_core
path, how = sys.argv[1:]
# The command line opens the capture itself.
r = _pml_core.VantrelReaderCore(path) if how != "cli" else None

def mappings():
    return open("/proc/self/maps").read().count(path)

# The command line maps the capture a second time itself, after its imports.
wanted = mappings() + (1 if how == "cli" else 0)

def cut():
    # Cut once the call's mapping is there, then give the call time to start
    # reading.
    while mappings() < wanted:
        time.sleep(0.01)
    time.sleep(0.3)
    os.truncate(path, 4096)

threading.Thread(target=cut).start()
if how == "late handler":
    # A SIGBUS handler installed after the reader's first guarded call.
    import faulthandler
    r.read_events_batch([0], ["pid"], 0)
    faulthandler.enable()
try:
    if how == "filter":
        # Some 100,000 backtracking steps per path: seconds for the capture.
        r.filter_events(["path", "regex", "(.*a){2}$"], 0, 2)
    elif how == "cli":
        from vantrel_reader import cli
        out = os.path.join(os.path.dirname(path), "out.csv")
        status = cli.main(["events", path, "-f", 'path regex "(.*a){2}$"', "-o", out])
        print("status %d, left: %s" % (status, sorted(os.listdir(os.path.dirname(path)))))
    else:
        for _ in range(1000):
            r.read_events_batch(list(range(r.event_count)), ["path", "detail"], 0)
    print("finished")
except RuntimeError as e:
    print(e)
"""


def test_a_file_cut_during_a_call_ends_the_call(write_capture):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    for i in range(20000):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20,
                    detail=w.filesystem_path_detail("C:\\" + "a" * 500 + "\\%d" % i))
    for how in ("filter", "batch", "late handler"):
        path = write_capture(c)
        proc = subprocess.run([sys.executable, "-c", CHILD, path, how], capture_output=True,
                              text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert proc.stdout.startswith("capture file changed while reading: "), proc.stdout
        assert "is now 4096 bytes" in proc.stdout
    # The command line: one line, status 2, no temporary file left beside
    # the output.
    path = write_capture(c)
    proc = subprocess.run([sys.executable, "-c", CHILD, path, "cli"], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stderr.startswith("vantrel-reader: error: capture file changed while reading: ")
    assert proc.stderr.count("\n") == 1
    assert proc.stdout.strip().startswith("status 2, left: [")
    assert ".part" not in proc.stdout


FOREIGN_FAULT = r"""
import mmap, os, signal, sys, tempfile, _pml_core
signal.signal(signal.SIGBUS, signal.SIG_IGN)
r = _pml_core.VantrelReaderCore(sys.argv[1])
r.read_events_batch([0], ["pid"], 0)
# A bus error that is none of the reader's: a page of another mapped file
# that was cut.
with tempfile.TemporaryFile() as f:
    f.write(b"x" * 8192)
    f.flush()
    m = mmap.mmap(f.fileno(), 8192)
    f.truncate(0)
    print(m[5000])
print("read past the end")
"""


def test_a_foreign_bus_error_ends_the_process_when_it_was_ignored(write_capture):
    # Ignoring a bus error of a read cannot work: the process would fault
    # forever. It ends as it would without the reader.
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe")
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=20)
    proc = subprocess.run([sys.executable, "-c", FOREIGN_FAULT, write_capture(c)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == -signal.SIGBUS, (proc.returncode, proc.stderr[-2000:])
    assert "read past the end" not in proc.stdout
