"""Times the typed page read of the Python API against another build.

    python3 benchmarks/typed_columns.py CAPTURE --base DIR [--repeats R] [--columns LIST]

DIR holds another build to compare with: its `_pml_core` extension and its
`vantrel_reader` package side by side (copy them out of a virtual
environment's site-packages). Each build runs in its own interpreter and
reads every event of CAPTURE in pages of 10,000 with the columns LIST
(default all), as the
API reads a page: read_events_arrow, then the typed conversion (events.
read_typed). Prints the medians of R repeats of the native read, of the
conversion and of both, in CPU seconds of the reading thread (the page
read runs on it alone), one build beside the other.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Run in each build's interpreter: prints {"read": s, "convert": s, "page": s}.
MEASURE = r"""
import json, statistics, sys, time
import numpy as np
import pyarrow as pa
import _pml_core
from vantrel_reader import events as E
from vantrel_reader import fields as F

path, repeats, columns = sys.argv[1], int(sys.argv[2]), sys.argv[3]
core = _pml_core.VantrelReaderCore(path)
names, native = E.resolve_columns(columns)
pages = [np.arange(s, min(s + 10000, core.event_count), dtype=np.int64)
         for s in range(0, core.event_count, 10000)]
typed = "typed" in core.read_events_arrow.__doc__

def read(page):
    return core.read_events_arrow(page, native, 0)

def convert(batch):
    if typed:  # the columns come typed: selecting them is the whole conversion
        return pa.RecordBatch.from_arrays([batch.column(n) for n in names], names=names)
    from vantrel_reader import columns as C
    return pa.RecordBatch.from_arrays([C.api_column(n, batch, 0) for n in names], names=names)

def both(page):
    return E.read_typed(core, page, names, native, 0)

result = {}
for name, step in (("read", lambda: [read(p) for p in pages]),
                   ("page", lambda: [both(p) for p in pages])):
    step()
    times = []
    for _ in range(repeats):
        start = time.process_time()
        step()
        times.append(time.process_time() - start)
    result[name] = statistics.median(times)
batches = [read(p) for p in pages]
times = []
for _ in range(repeats):
    start = time.process_time()
    for b in batches:
        convert(b)
    times.append(time.process_time() - start)
result["convert"] = statistics.median(times)
result["events"] = core.event_count
print(json.dumps(result))
"""


def measure(path: str, repeats: int, columns: str, first_path: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([first_path, os.environ.get(
        "PYTHONPATH", "")]), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", MEASURE, path, str(repeats), columns], env=env,
                         check=True, capture_output=True, text=True, cwd="/").stdout
    return json.loads(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("capture")
    parser.add_argument("--base", required=True, help="the other build's directory")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--columns", default="all", help="the API's columns (default all)")
    args = parser.parse_args()
    # This build: the package of this tree, the extension installed beside it.
    here = measure(args.capture, args.repeats, args.columns, ROOT)
    base = measure(args.capture, args.repeats, args.columns, args.base)
    print("%d events, pages of 10,000, columns %s; medians of %d, CPU seconds" % (
        here["events"], args.columns, args.repeats))
    print("%-40s %10s %10s %8s" % ("", "base", "this", "speedup"))
    for key, label in (("read", "read_events_arrow"), ("convert", "typed conversion"),
                       ("page", "both (events.read_typed)")):
        print("%-40s %9.3fs %9.3fs %7.2fx" % (label, base[key], here[key],
                                              base[key] / here[key]))


if __name__ == "__main__":
    main()
