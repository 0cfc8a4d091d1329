"""Many captures at once: vantrel_reader.dask in one process and on a local cluster.

    python3 benchmarks/dask_captures.py [--capture PATH] [--captures 8] [--events N]
                                        [--workers 2] [--repeats 3] [--dir DIR]

Runs one question over CAPTURES captures of N events each (default eight of
one million): registry events counted by process,

    read_captures(DIR, filter="event_class is Registry", columns=["process_name"])
        .groupby("process_name").size().compute()

in one process (Dask's synchronous scheduler, then its threads) and on a
LocalCluster of WORKERS worker processes with one thread each, next to the
native floor (count_by of each capture, one after another). Medians of
REPEATS runs after one warm-up. Then the memory of one partition of a
million events (the columns of the question, the default columns, every
column): the pandas frame, and the most anonymous memory the read added
(the mapped capture is page cache, not counted), which is what a worker
with one thread needs besides its ~200 MB of Python, pandas and pyarrow.

The captures are hard links to one capture (--capture, or one synthesized by
synthesize_capture.py under /tmp), named c0.pml, c1.pml, ...: the same
events eight times, which costs a run nothing that distinct captures of the
same size would not.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

FILTER = "event_class is Registry"
TREE = {"AND": [["event_class", "is", "Registry"]]}


def prepare(args):
    """The directory of hard-linked captures."""
    source = args.capture or "/tmp/bench_%d.pml" % args.events
    if not os.path.exists(source):
        subprocess.run([sys.executable, os.path.join(HERE, "synthesize_capture.py"), source,
                        "--events", str(args.events), "--seed", "1"], check=True)
    os.makedirs(args.dir, exist_ok=True)
    for i in range(args.captures):
        link = os.path.join(args.dir, "c%d.pml" % i)
        if not (os.path.exists(link) and os.path.samefile(link, source)):
            if os.path.exists(link):
                os.unlink(link)
            try:
                os.link(source, link)
            except OSError:
                os.symlink(os.path.abspath(source), link)
    return sorted(os.path.join(args.dir, n) for n in os.listdir(args.dir)
                  if n.endswith(".pml"))


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def median_seconds(fn, repeats, cpu=cpu_seconds):
    """Medians of the wall time and of the CPU time (`cpu()` before and
    after) of fn(), after one warm-up run (page cache, imports on workers)."""
    fn()
    walls, cpus = [], []
    for _ in range(repeats):
        before, start = cpu(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(cpu() - before)
    return statistics.median(walls), statistics.median(cpus)


def question(paths):
    import vantrel_reader.dask as vd

    return vd.read_captures(paths, filter=FILTER, columns=["process_name"]).groupby(
        "process_name").size()


def native_floor(paths):
    import _pml_core

    counts = {}
    for path in paths:
        with _pml_core.VantrelReaderCore(path) as reader:
            for name, n in reader.count_by("process_name", TREE, 0).items():
                counts[name] = counts.get(name, 0) + n
    return counts


def anon_mb():
    """This process's anonymous resident memory (not the mapped capture) in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1e3
    return 0.0


def partition_memory(path, columns):
    """(events, MB of the pandas frame, peak MB of anonymous memory added
    while reading it): one partition, the capture's first million events."""
    import threading

    import vantrel_reader.dask as vd

    frame = vd.read_captures(path, columns=columns, profiling=True).partitions[0]
    base, peak, done = anon_mb(), [0.0], threading.Event()

    def watch():
        while not done.wait(0.005):
            peak[0] = max(peak[0], anon_mb())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        df = frame.compute(scheduler="synchronous")
    finally:
        done.set()
        watcher.join()
    return len(df), df.memory_usage(deep=True).sum() / 1e6, max(peak[0], anon_mb()) - base


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--capture", help="the capture to link (default: synthesized)")
    ap.add_argument("--captures", type=int, default=8)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--dir", default="/tmp/bench_dask")
    args = ap.parse_args()

    import distributed

    paths = prepare(args)
    total = sum(os.path.getsize(p) for p in paths)
    print("%d captures, %.0f MB, filter %r, groupby('process_name').size()"
          % (len(paths), total / 1e6, FILTER))
    expected = native_floor(paths)
    rows = [("native count_by, one after another", median_seconds(
        lambda: native_floor(paths), args.repeats))]
    assert question(paths).compute(scheduler="synchronous").to_dict() == expected
    rows.append(("one process, synchronous scheduler", median_seconds(
        lambda: question(paths).compute(scheduler="synchronous"), args.repeats)))
    rows.append(("one process, threads scheduler", median_seconds(
        lambda: question(paths).compute(scheduler="threads"), args.repeats)))
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                  processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0",
                                  scheduler_kwargs={"dashboard": False}) as cluster, \
            distributed.Client(cluster) as client:
        assert question(paths).compute().to_dict() == expected
        rows.append(("LocalCluster, %d workers x 1 thread" % args.workers, median_seconds(
            lambda: question(paths).compute(), args.repeats,
            cpu=lambda: sum(client.run(cpu_seconds).values()))))
        workers = client.run(anon_mb)
    events = len(paths) * args.events
    print("\n%-40s %9s %12s %9s" % ("run", "seconds", "Mevents/s", "CPU s"))
    for label, (seconds, cpu) in rows:
        print("%-40s %9.2f %12.2f %9.2f" % (label, seconds, events / seconds / 1e6, cpu))
    print("\nworkers' anonymous memory after the runs: %s MB"
          % ", ".join("%.0f" % mb for mb in workers.values()))
    print("\n%-35s %10s %12s" % ("one partition, bytes per event", "frame", "peak added"))
    for label, columns in (("process_name only", ["process_name"]),
                           ("default columns", None), ("every column", "all")):
        n, frame_mb, peak_mb = partition_memory(paths[0], columns)
        print("%-35s %10.0f %12.0f" % (label, frame_mb * 1e6 / n, peak_mb * 1e6 / n))


if __name__ == "__main__":
    main()
