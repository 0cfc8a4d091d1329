"""Measures the module on one large capture, side by side with its floors.

    python3 benchmarks/run_benchmarks.py [--capture PATH] [--events N] [--repeats R]
                                         [--json OUT.json] [--png OUT.png]

Without --capture a capture of N events (default 10 million) is synthesized
once under /tmp and reused. In one run it warms the page cache, then reports
medians of R repeats for: opening; filter_events for twelve queries on one
thread and on all cores, with the ratio to the native bound (one 8-byte
header field read per event, same threads); read_events_batch in pages of
10,000 rows next to the floor of building the same dicts; read_events_arrow
in the same pages, and on the whole capture (at most 10 million events)
with the time to_pandas() takes, when pyarrow (and pandas) are installed;
the command line's export of every column of the first million events to
Parquet, CSV and JSON lines, next to read_events_arrow of the same events in
the same pages; each summary and a two-key stats of the command line over
the whole capture (--views-only runs these alone and adds them to the JSON
figures); and a plain pure-Python reader doing the event-class filter. Each
figure is then shown beside the same figure of the results file it replaces
(--json), so that a slowdown shows. The native bound and the row-building
floor are built from benchmarks/ with CMake on first use.
"""

import argparse
import array
import json
import mmap
import os
import resource
import statistics
import struct
import subprocess
import sys
import time

# pyarrow loads NumPy, whose BLAS threads would otherwise wait busily on the
# cores the one-thread figures are measured on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench")

import _pml_core  # noqa: E402

PAGE = 10_000
ALL_COLUMNS = ["event_class", "operation", "duration", "timestamp", "result", "tid",
               "process_index", "process_name", "pid", "parent_pid", "image_path",
               "command_line", "user", "company", "version", "description", "integrity",
               "session", "authentication_id", "virtualized", "is_64_bit", "path", "category",
               "detail", "stacktrace"]
LIGHT = ["operation", "result", "process_name", "timestamp", "duration"]

QUERIES = [
    ("event-class compare", ["event_class", "is", "Registry"]),
    ("exact operation name", ["operation", "regex", "^RegQueryValue$"]),
    ("process-name leaf", ["process_name", "regex", "firefox"]),
    ("path substring", ["path", "regex", "desktop.ini"]),
    ("path contains", ["path", "contains", "desktop.ini"]),
    ("path begins_with", ["path", "begins_with", "C:\\Windows\\Prefetch\\"]),
    ("detail.Disposition is Create", ["detail.Disposition", "is", "Create"]),
    ("category is Write", ["category", "is", "Write"]),
    ("path regex, alternation", ["path", "regex", "\\\\(temp|downloads)\\\\[^\\\\]*\\.(tmp|exe|msi)$"]),
    ("detail regex", ["detail", "regex", "\"Desired Access\": \"Generic (Read|Write)"]),
    ("timestamp window", None),  # a tenth of the capture's span, set per capture
    ("AND/OR/NOT mix", {"AND": [{"OR": [["event_class", "is", "File System"],
                                        ["event_class", "is", "Registry"]]},
                                {"NOT": ["result", "regex", "^SUCCESS$"]},
                                ["pid", ">=", 1100]]}),
]


def time_window(reader, n):
    """A window over the tenth of the capture's time span that starts at 40 %."""
    import datetime as dt
    first, last = (dt.datetime.fromisoformat(r["timestamp"][:26])
                   for r in reader.read_events_batch([0, n - 1], ["timestamp"], 0))
    lo, hi = first + (last - first) * 0.4, first + (last - first) * 0.5
    return {"AND": [["timestamp", ">=", lo.isoformat()], ["timestamp", "<=", hi.isoformat()]]}


def median_time(fn, repeats):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def ensure_native_tools():
    if not (os.path.exists(os.path.join(BUILD, "native_bound"))
            and any(f.startswith("_dict_floor") for f in os.listdir(BUILD))):
        import pybind11
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                        "-DPML_BUILD_BENCHMARKS=ON", "-Dpybind11_DIR=" + pybind11.get_cmake_dir()],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "--target", "native_bound", "_dict_floor"],
                       check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, BUILD)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def pure_python_class_filter(path, wanted, limit):
    """What a user without the module would write: struct over the mapping."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    n, = struct.unpack_from("<I", m, 564)
    array, = struct.unpack_from("<Q", m, 584)
    n = min(n, limit)
    unpack = struct.unpack_from
    out = []
    for i in range(n):
        low, high = unpack("<IB", m, array + 5 * i)
        off = low | ((high & 1) << 32)
        if unpack("<I", m, off + 8)[0] == wanted:
            out.append(i)
    m.close()
    return n, out


def bound_ns(bound, threads):
    """The native bound's ns/event on one thread, or on every core."""
    return bound["scan_one_thread_ns_per_event" if threads == 1 else
                 "scan_all_threads_ns_per_event"]


def measure_result_forms(reader, n, cores, bound, repeats):
    """The event-class compare as a list, a NumPy array and a count."""
    tree = dict(QUERIES)["event-class compare"]
    forms = []
    for form in ("filter_events", "filter_events_array", "count_events"):
        call = getattr(reader, form)
        call(tree, 0, 1)  # the first array call imports NumPy
        for threads in (1, cores):
            secs, _ = median_time(lambda: call(tree, 0, threads), repeats)
            floor = bound_ns(bound, threads)
            forms.append({"form": form, "threads": threads, "ns_per_event": secs * 1e9 / n,
                          "ratio_to_bound": secs * 1e9 / n / floor})
    return forms


COUNT_KEYS = ["event_class", "operation", "process_name", "result", "pid", "category"]


def measure_counts(reader, n, cores, bound, repeats):
    """count_by of every event by each key the native reader counts."""
    counts = []
    for key in COUNT_KEYS:
        for threads in (1, cores):
            secs, res = median_time(lambda: reader.count_by(key, None, 0, threads), repeats)
            floor = bound_ns(bound, threads)
            counts.append({"key": key, "threads": threads, "events_per_s": n / secs,
                           "ns_per_event": secs * 1e9 / n,
                           "ratio_to_bound": secs * 1e9 / n / floor, "values": len(res)})
    return counts


def measure_arrow(reader, n, pages, repeats):
    """read_events_arrow in the pages read_events_batch gets, then the light
    columns of the whole capture (at most 10 million events) as one batch
    and into pandas. None without pyarrow."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return None
    import numpy

    out = {"pages": []}
    # The pages as the Python API passes them (NumPy int64, read in place): a
    # list's conversion would be timed too. Three passes over the pages, after
    # one page read to warm up.
    arrays = [numpy.asarray(page, dtype=numpy.int64) for page in pages[:repeats + 2]]
    for name, cols in (("light columns", LIGHT), ("path and category", ["path", "category"]),
                       ("every column", ALL_COLUMNS), ("stack locations", ["stack_locations"])):
        reader.read_events_arrow(arrays[0], cols, 0)
        page_times = []
        for _ in range(3):
            for page in arrays:
                start = time.perf_counter()
                reader.read_events_arrow(page, cols, 0)
                page_times.append(time.perf_counter() - start)
        out["pages"].append({"columns": name, "rows_per_s": PAGE / statistics.median(page_times)})
    count = min(n, 10_000_000)
    indices = array.array("q", range(count))
    secs, batch = median_time(lambda: reader.read_events_arrow(indices, LIGHT, 0), 1)
    whole = {"events": count, "seconds": secs, "rows_per_s": count / secs,
             "arrow_bytes": batch.nbytes}
    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        whole["to_pandas_s"] = median_time(batch.to_pandas, 1)[0]
        whole["to_pandas_arrow_dtypes_s"] = median_time(
            lambda: batch.to_pandas(types_mapper=pd.ArrowDtype), 1)[0]
    out["whole_capture"] = whole
    return out


EXPORT_EVENTS = 1_000_000


def measure_exports(path, n, repeats):
    """Rows per second of `vantrel-reader events --columns all -o FILE` on the
    first million events (run in this process, so without the interpreter's
    start), and of read_events_arrow alone in the export's pages. None
    without pyarrow."""
    try:
        import numpy
        import pyarrow  # noqa: F401
    except ImportError:
        return None
    sys.path.insert(0, ROOT)
    from vantrel_reader import cli

    count = min(n, EXPORT_EVENTS)
    reader = _pml_core.VantrelReaderCore(path)
    columns = [f["name"] for f in _pml_core.fields()]
    indices = numpy.arange(count, dtype=numpy.int64)

    def read_all():
        for start in range(0, count, cli.DEFAULT_PAGE_SIZE):
            reader.read_events_arrow(indices[start:start + cli.DEFAULT_PAGE_SIZE], columns, 0)
    out = {"events": count, "read_rows_per_s": count / median_time(read_all, repeats)[0],
           "formats": []}
    reader.close()
    for fmt in ("parquet", "csv", "jsonl"):
        target = "/tmp/bench_export.%s" % fmt
        argv = ["events", path, "--columns", "all", "--limit", str(count), "--no-progress",
                "-o", target]
        secs, status = median_time(lambda: cli.main(argv), repeats)
        if status != 0:
            raise RuntimeError("the %s export failed" % fmt)
        out["formats"].append({"format": fmt, "rows_per_s": count / secs,
                               "bytes": os.path.getsize(target)})
        os.unlink(target)
    return out


VIEWS = [
    ("summary files", ["summary", "files", "{capture}"]),
    ("summary registry", ["summary", "registry", "{capture}"]),
    ("summary network", ["summary", "network", "{capture}"]),
    ("summary processes", ["summary", "processes", "{capture}"]),
    ("summary files --changed", ["summary", "files", "{capture}", "--changed"]),
    ("summary registry --writes", ["summary", "registry", "{capture}", "--writes"]),
    ("summary network --by host", ["summary", "network", "{capture}", "--by", "host"]),
    ("summary stacks", ["summary", "stacks", "{capture}"]),
    ("summary stacks --user-frames", ["summary", "stacks", "{capture}", "--user-frames"]),
    ("stats --by process_name,operation",
     ["stats", "{capture}", "--by", "process_name,operation"]),
    ("stats (class, operation, process, result)", ["stats", "{capture}"]),
    ("stats --by time --bucket 1s", ["stats", "{capture}", "--by", "time", "--bucket", "1s"]),
]


def measure_views(path, repeats):
    """Seconds of each summary and of counts by two keys, as the command line
    runs them (in this process, output to /dev/null) over every event of the
    capture. None without pyarrow."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return None
    import contextlib

    sys.path.insert(0, ROOT)
    from vantrel_reader import cli

    out = []
    for name, command in VIEWS:
        argv = [path if a == "{capture}" else a for a in command] + ["--format", "csv"]
        walls, cpus = [], []
        for _ in range(repeats):
            with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull), \
                    contextlib.redirect_stderr(devnull):
                cpu, start = time.process_time(), time.perf_counter()
                status = cli.main(argv)
                walls.append(time.perf_counter() - start)
                cpus.append(time.process_time() - cpu)
            if status != 0:
                raise RuntimeError("%s failed" % name)
        # CPU time too: on a shared machine it says what the run would take
        # on a core of its own.
        out.append({"view": name, "seconds": statistics.median(walls),
                    "cpu_seconds": statistics.median(cpus)})
    return out


def print_views(views, events):
    print("\n%-36s %10s %12s   (%d events)" % ("view, whole capture", "seconds", "CPU seconds",
                                              events))
    for v in views:
        print("%-36s %10.2f %12.2f" % (v["view"], v["seconds"], v["cpu_seconds"]))


def run(args):
    ensure_native_tools()
    import _dict_floor

    path = args.capture
    if path is None:
        path = "/tmp/bench_%d.pml" % args.events
        if not os.path.exists(path):
            print("synthesizing %s ..." % path, flush=True)
            subprocess.run([sys.executable, os.path.join(HERE, "synthesize_capture.py"), path,
                            "--events", str(args.events)], check=True)
    warm(path)
    cores = os.cpu_count() or 1
    bound = json.loads(subprocess.run([os.path.join(BUILD, "native_bound"), path,
                                       str(args.repeats)], check=True, capture_output=True,
                                      text=True).stdout)
    results = {"capture": path, "file_bytes": bound["file_bytes"], "events": bound["events"],
               "cores": cores, "native_bound": bound}
    n = bound["events"]

    # Resident memory that opening adds, measured in a fresh interpreter so
    # that nothing this process did before blurs it.
    probe = (
        "import _pml_core, sys\n"
        "def kib(k):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(k + ':'): return int(line.split()[1])\n"
        "a, f = kib('RssAnon'), kib('RssFile')\n"
        "r = _pml_core.VantrelReaderCore(sys.argv[1])\n"
        "print(kib('RssAnon') - a, kib('RssFile') - f)\n")
    anon_kib, file_kib = map(int, subprocess.run([sys.executable, "-c", probe, path], check=True,
                                                 capture_output=True, text=True).stdout.split())
    open_s, _ = median_time(lambda: _pml_core.VantrelReaderCore(path).close(), args.repeats)
    results["open"] = {"seconds": open_s,
                       "anon_bytes_per_event": anon_kib * 1024 / n,
                       "file_bytes_per_event": file_kib * 1024 / n}

    reader = _pml_core.VantrelReaderCore(path)
    reader.filter_events(["event_class", "is", 99], 0)  # maps every header once
    filters = []
    queries = [(name, tree if tree is not None else time_window(reader, n)) for name, tree in QUERIES]
    for name, tree in queries:
        for threads in (1, cores):
            secs, res = median_time(lambda: reader.filter_events(tree, 0, threads), args.repeats)
            ns = secs * 1e9 / n
            floor = bound_ns(bound, threads)
            filters.append({"query": name, "threads": threads, "seconds": secs,
                            "events_per_s": n / secs, "ns_per_event": ns,
                            "ratio_to_bound": ns / floor, "matches": len(res)})
    results["filters"] = filters
    results["result_forms"] = measure_result_forms(reader, n, cores, bound, args.repeats)
    results["counts"] = measure_counts(reader, n, cores, bound, args.repeats)

    pages = [list(range(s, s + PAGE)) for s in range(0, min(n, 20 * PAGE), PAGE)]
    sample = reader.read_events_batch(pages[0][:1], LIGHT, 0)[0]
    texts = [str(sample[c]) for c in LIGHT]
    # Each page is read between two builds of the floor's rows, so that a
    # change of the machine's load weighs on both sides of the ratio.
    batches = []
    floor_times = []
    for name, cols in (("light columns", LIGHT), ("path and category", ["path", "category"]),
                       ("every column", ALL_COLUMNS)):
        page_times = []
        for page in pages[:args.repeats + 2]:
            start = time.perf_counter()
            _dict_floor.build_rows(PAGE, LIGHT, texts)
            floor_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            reader.read_events_batch(page, cols, 0)
            page_times.append(time.perf_counter() - start)
        batches.append({"columns": name, "rows_per_s": PAGE / statistics.median(page_times)})
    floor_rows = PAGE / statistics.median(floor_times)
    for b in batches:
        b["ratio_to_dict_floor"] = floor_rows / b["rows_per_s"]
    results["batches"] = batches
    results["dict_floor_rows_per_s"] = floor_rows
    arrow = measure_arrow(reader, n, pages, args.repeats)
    if arrow is not None:
        for a in arrow["pages"]:
            dicts = [b["rows_per_s"] for b in batches if b["columns"] == a["columns"]]
            if dicts:
                a["speedup_over_dicts"] = a["rows_per_s"] / dicts[0]
        results["arrow"] = arrow
    creates = reader.filter_events(["operation", "regex", "^CreateFile$"], 0, 0)[:1]
    if creates:
        text = json.dumps(reader.read_events_batch(creates, ["detail"], 0)[0]["detail"])
        jl_s, _ = median_time(lambda: [json.loads(text) for _ in range(10000)], 3)
        results["json_loads_createfile_us"] = jl_s / 10000 * 1e6
    reader.close()

    exports = measure_exports(path, n, max(1, args.repeats // 2))
    if exports is not None:
        results["exports"] = exports
    views = measure_views(path, max(1, args.repeats // 2))
    if views is not None:
        results["views"] = {"capture": path, "events": n, "figures": views}

    limit = min(n, args.python_events)
    py_s, (py_n, py_res) = median_time(lambda: pure_python_class_filter(path, 2, limit), 1)
    module = next(f for f in filters if f["query"] == "event-class compare" and f["threads"] == cores)
    results["pure_python"] = {"events": py_n, "events_per_s": py_n / py_s,
                              "module_speedup": module["events_per_s"] / (py_n / py_s)}
    results["max_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return results


def print_table(r):
    b = r["native_bound"]
    print("\ncapture: %s  (%d events, %.0f MB, %d cores)" % (r["capture"], r["events"],
                                                           r["file_bytes"] / 1e6, r["cores"]))
    print("native bound: %.1f ns/event on 1 thread, %.1f ns/event on %d; touching every cache "
          "line %.1f ns/event" % (b["scan_one_thread_ns_per_event"],
                                  b["scan_all_threads_ns_per_event"], b["threads"],
                                  b["touch_ns_per_event"]))
    o = r["open"]
    print("open: %.3f s; resident memory added: %.1f bytes/event anonymous, %.1f bytes/event "
          "of mapped file" % (o["seconds"], o["anon_bytes_per_event"], o["file_bytes_per_event"]))
    print("\n%-30s %7s %12s %10s %9s %9s" % ("filter", "threads", "Mevents/s", "ns/event",
                                           "x bound", "matches"))
    for f in r["filters"]:
        print("%-30s %7d %12.1f %10.1f %9.2f %9d" % (f["query"], f["threads"],
                                                    f["events_per_s"] / 1e6, f["ns_per_event"],
                                                    f["ratio_to_bound"], f["matches"]))
    print("\n%-26s %7s %10s %9s" % ("event-class compare as", "threads", "ns/event", "x bound"))
    for f in r.get("result_forms", []):
        print("%-26s %7d %10.1f %9.2f" % (f["form"], f["threads"], f["ns_per_event"],
                                         f["ratio_to_bound"]))
    if r.get("counts"):
        print("\n%-26s %7s %12s %10s %9s %9s" % ("count_by, every event", "threads",
                                                "Mevents/s", "ns/event", "x bound", "values"))
        for c in r["counts"]:
            print("%-26s %7d %12.1f %10.1f %9.2f %9d" % (c["key"], c["threads"],
                                                        c["events_per_s"] / 1e6,
                                                        c["ns_per_event"], c["ratio_to_bound"],
                                                        c["values"]))
    print("\n%-26s %14s %14s" % ("batch (pages of 10,000)", "rows/s", "x dict floor"))
    for x in r["batches"]:
        print("%-26s %14.0f %14.2f" % (x["columns"], x["rows_per_s"], x["ratio_to_dict_floor"]))
    print("%-26s %14.0f" % ("dict floor, light columns", r["dict_floor_rows_per_s"]))
    if "arrow" in r:
        print("\n%-26s %14s %14s" % ("arrow (pages of 10,000)", "rows/s", "x dicts"))
        for a in r["arrow"]["pages"]:
            speedup = a.get("speedup_over_dicts")
            print("%-26s %14.0f %14s" % (a["columns"], a["rows_per_s"],
                                         "" if speedup is None else "%.2f" % speedup))
        w = r["arrow"]["whole_capture"]
        line = ("arrow, light columns of %d events in one batch: %.2f s (%.0f rows/s, %.0f MB)"
                % (w["events"], w["seconds"], w["rows_per_s"], w["arrow_bytes"] / 1e6))
        if "to_pandas_s" in w:
            line += "; to_pandas() %.2f s, with Arrow dtypes %.2f s" % (
                w["to_pandas_s"], w["to_pandas_arrow_dtypes_s"])
        else:
            line += "; pandas is not installed: no to_pandas() time"
        print(line)
    else:
        print("\npyarrow is not installed: no read_events_arrow figures (pip install pyarrow)")
    if "exports" in r:
        e = r["exports"]
        print("\n%-26s %14s %14s %10s" % ("export, every column", "rows/s", "x read", "MB"))
        print("%-26s %14.0f %14.2f" % ("read_events_arrow", e["read_rows_per_s"], 1.0))
        for f in e["formats"]:
            print("%-26s %14.0f %14.2f %10.0f" % (f["format"], f["rows_per_s"],
                                                 f["rows_per_s"] / e["read_rows_per_s"],
                                                 f["bytes"] / 1e6))
        print("(the first %d events, pages of %d)" % (e["events"], 10000))
    if "json_loads_createfile_us" in r:
        print("json.loads of one CreateFile detail: %.2f us" % r["json_loads_createfile_us"])
    if "views" in r:
        print_views(r["views"]["figures"], r["events"])
    p = r["pure_python"]
    print("\npure-Python event-class filter: %.2f Mevents/s (%d events); the module is %.0fx "
          "faster" % (p["events_per_s"] / 1e6, p["events"], p["module_speedup"]))


def rates(r):
    """Every figure of a results dict as name -> rate (higher is faster)."""
    out = {"open (1/s)": 1 / r["open"]["seconds"]}
    for f in r.get("filters", []):
        out["filter %s, %d thread(s) (events/s)" % (f["query"], f["threads"])] = f["events_per_s"]
    for f in r.get("result_forms", []):
        out["%s, %d thread(s) (events/s)" % (f["form"], f["threads"])] = 1e9 / f["ns_per_event"]
    for c in r.get("counts", []):
        out["count_by %s, %d thread(s) (events/s)" % (c["key"], c["threads"])] = c["events_per_s"]
    for b in r.get("batches", []):
        out["batch %s (rows/s)" % b["columns"]] = b["rows_per_s"]
    arrow = r.get("arrow") or {}
    for a in arrow.get("pages", []):
        out["arrow %s (rows/s)" % a["columns"]] = a["rows_per_s"]
    if "whole_capture" in arrow:
        out["arrow whole capture (rows/s)"] = arrow["whole_capture"]["rows_per_s"]
    for e in (r.get("exports") or {}).get("formats", []):
        out["export %s (rows/s)" % e["format"]] = e["rows_per_s"]
    return out


def print_comparison(previous, r):
    """Each figure beside the same figure of the previous results, with
    now/before (below 1: slower), when both measured the same capture size."""
    if previous.get("events") != r["events"]:
        print("\nno comparison: the previous results measured %s events" % previous.get("events"))
        return
    before, now = rates(previous), rates(r)
    shared = [k for k in now if k in before]
    if not shared:
        return
    print("\n%-58s %14s %14s %8s" % ("against the previous results", "before", "now",
                                     "now/bef"))
    for k in shared:
        ratio = now[k] / before[k]
        print("%-58s %14.0f %14.0f %8.2f%s" % (k, before[k], now[k], ratio,
                                              "  slower" if ratio < 0.9 else ""))


def draw(r, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart (pip install matplotlib)")
        return
    cores = r["cores"]
    names = [q for q, _ in QUERIES]
    one = [next(f for f in r["filters"] if f["query"] == q and f["threads"] == 1)["events_per_s"] / 1e6
           for q in names]
    many = [next(f for f in r["filters"] if f["query"] == q and f["threads"] == cores)["events_per_s"] / 1e6
            for q in names]
    b = r["native_bound"]
    bound1 = 1e3 / b["scan_one_thread_ns_per_event"]
    bound_n = 1e3 / b["scan_all_threads_ns_per_event"]
    fig, ax = plt.subplots(figsize=(11, 5))
    xs = range(len(names))
    ax.bar([x - 0.2 for x in xs], one, width=0.4, label="1 thread")
    ax.bar([x + 0.2 for x in xs], many, width=0.4, label="%d threads" % cores)
    ax.axhline(bound1, color="gray", linestyle="--", label="native bound, 1 thread")
    ax.axhline(bound_n, color="black", linestyle=":", label="native bound, %d threads" % cores)
    ax.set_xticks(list(xs))
    ax.set_xticklabels(names, rotation=25, ha="right")
    ax.set_ylabel("million events per second")
    ax.set_yscale("log")
    ax.set_title("filter_events on %d events" % r["events"])
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print("chart: %s" % path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--capture")
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--python-events", type=int, default=1_000_000,
                    help="events the pure-Python reader scans (it is slow)")
    ap.add_argument("--json", default=os.path.join(HERE, "results.json"))
    ap.add_argument("--png", default=os.path.join(HERE, "results.png"))
    ap.add_argument("--views-only", action="store_true",
                    help="time only the summaries and stats of the command line (on --capture, "
                         "else the synthesized capture), and add them to the JSON figures")
    args = ap.parse_args()
    if args.views_only:
        path = args.capture or "/tmp/bench_%d.pml" % args.events
        warm(path)
        views = measure_views(path, args.repeats)
        events = _pml_core.VantrelReaderCore(path).event_count
        print_views(views, events)
        results = {}
        if os.path.exists(args.json):
            with open(args.json) as f:
                results = json.load(f)
        results["views"] = {"capture": path, "events": events, "figures": views}
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
        print("figures: %s" % args.json)
        return
    previous = None
    if os.path.exists(args.json):
        with open(args.json) as f:
            previous = json.load(f)
    results = run(args)
    print_table(results)
    if previous is not None:
        print_comparison(previous, results)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)
    print("figures: %s" % args.json)
    draw(results, args.png)


if __name__ == "__main__":
    main()
