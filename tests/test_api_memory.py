"""Reading a large capture page by page keeps memory bounded: measured in a
child process, whose anonymous memory (the mapped capture file is not
counted: the system may drop its pages at any time) is sampled while every
column of two million events is read, and while DuckDB counts them."""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("pyarrow")
pytest.importorskip("numpy")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT = 200 << 20

CHILD = r"""
import json, sys, threading, time
import vantrel_reader

def anonymous():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024

class Peak:
    # Samples every 2 ms from a thread, and after each page.
    def __init__(self):
        self.base = self.peak = anonymous()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.poll)
        self.thread.start()
    def poll(self):
        while not self.done.is_set():
            self.sample()
            time.sleep(0.002)
    def sample(self):
        self.peak = max(self.peak, anonymous())
    def growth(self):
        self.done.set()
        self.thread.join()
        return self.peak - self.base

out = {}
with vantrel_reader.open(sys.argv[1]) as capture:
    events = capture.events(columns="all", profiling=True)
    next(events.iter_batches(rows=1000))  # imports and first conversions
    peak = Peak()
    rows = nbytes = 0
    for batch in events.iter_batches():
        rows += batch.num_rows
        nbytes += batch.nbytes
        peak.sample()
    out["pages"] = {"rows": rows, "bytes": nbytes, "growth": peak.growth()}
    if sys.argv[2] == "duckdb":
        import duckdb
        duckdb.connect().close()
        peak = Peak()
        con = capture.events(columns="operation,process_name", profiling=True).to_duckdb()
        counts = con.sql("SELECT process_name, count(*) FROM events GROUP BY 1").fetchall()
        out["duckdb"] = {"counts": dict(counts), "growth": peak.growth()}
print(json.dumps(out))
"""


def test_pages_of_two_million_events_keep_memory_bounded(large_capture):
    try:
        import duckdb  # noqa: F401
        with_duckdb = "duckdb"
    except ImportError:
        with_duckdb = "no"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
    child = subprocess.run([sys.executable, "-c", CHILD, large_capture, with_duckdb],
                           capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    pages = out["pages"]
    assert pages["rows"] == 2_000_000
    # Holding every page at once would take more than twice the bound.
    assert pages["bytes"] > 2 * LIMIT
    assert pages["growth"] < LIMIT, pages
    if with_duckdb == "duckdb":
        duck = out["duckdb"]
        # The large capture's events cycle through 20 processes.
        assert duck["counts"] == {"p%02d.exe" % i: 100_000 for i in range(1, 21)}
        assert duck["growth"] < LIMIT, duck
