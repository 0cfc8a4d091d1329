"""Many captures on a two-process Dask cluster: read_captures against the
module's own read of each capture, damaged captures both ways, and the
Parquet dataset read back by DuckDB and Dask."""

import math
import os
import re
import shutil
import subprocess
import sys
from collections import Counter

import pytest

import _pml_core
import pml_writer as w
from conftest import REAL_CAPTURE

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import vantrel_reader  # noqa: E402
from vantrel_reader import datasets  # noqa: E402
from vantrel_reader import columns as C  # noqa: E402
from vantrel_reader import dask as vd  # noqa: E402
from vantrel_reader.capture_set import CaptureError  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
T0 = w.filetime(2024, 3, 1, 8, 0, 0)
# (name, events, 64-bit pointers); "damaged" is cut short and cannot be opened.
CAPTURES = [("alpha", 23, True), ("bravo", 40, False), ("charlie", 1, True),
            ("delta", 0, False), ("echo", 17, False), ("foxtrot", 31, True),
            ("golf", 9, False), ("damaged", 12, True)]
GOOD = [c for c in CAPTURES if c[0] != "damaged"]
TREE = {"OR": [["process_name", "regex", "^svc"], ["event_class", "is", "Registry"]]}
TEXT = "pid is 700 or (path contains file and duration >= 4us)"
TEXT_TREE = {"OR": [["pid", "is", "700"], {"AND": [["path", "contains", "file"],
                                                  ["duration", ">=", "0.000004"]]}]}
COLUMNS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "duration",
           "virtualized", "stacktrace", "detail"]


def build_capture(seed, events, is_64bit):
    """Events of three processes in every pointer width: registry and file
    events with paths, stacks and durations that differ by seed and index."""
    c = w.Capture(is_64bit=is_64bit)
    c.add_process(1, pid=700, process_name="svchost.exe", virtualized=seed % 3)
    c.add_process(2, pid=900 + seed, process_name="note pad.exe", user="DESKTOP\\ana")
    c.add_process(3, pid=4, process_name="System")
    addresses = [0x7FF800000000, 0xFFFFF80212345678] if is_64bit else [0x401000, 0x80001000]
    for i in range(events):
        if i % 10 == 9:
            c.add_event(process_index=3, event_class=w.EC_PROFILING, timestamp=T0 + i,
                        detail=w.profiling_detail(i, 0, 1 << 20, 2 << 20))
            continue
        registry = (i + seed) % 3 == 0
        detail = (w.registry_path_detail(i % 3, "\\REGISTRY\\MACHINE\\Software\\K%d" % i)
                  if registry else
                  w.filesystem_path_detail("C:\\data\\file%d_%d.txt" % (seed, i),
                                           pvoid_size=c.pvoid_size))
        c.add_event(process_index=1 + (i * 7 + seed) % 3, tid=10 + i,
                    event_class=w.EC_REGISTRY if registry else w.EC_FILE_SYSTEM,
                    operation=i % 3 if registry else 20, timestamp=T0 + seed * 10 ** 8 + i * 997,
                    duration=(i * 13 + seed) * 10, result=0xC0000034 if i % 5 == 0 else 0,
                    stack=[addresses[0] + i, addresses[1]][: i % 3], detail=detail)
    return c


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    """The eight capture files in one directory: {name: path}."""
    folder = tmp_path_factory.mktemp("captures")
    paths = {}
    for seed, (name, events, is_64bit) in enumerate(CAPTURES):
        paths[name] = str(folder / (name + ".pml"))
        data, _ = build_capture(seed, events, is_64bit).build()
        if name == "damaged":
            data = data[:len(data) * 2 // 3]
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


@pytest.fixture(scope="module")
def client():
    # Loopback only; the scheduler's HTTP routes on a free port, no dashboard.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  scheduler_kwargs={"dashboard": False}) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def expected_table(paths, tree=None, columns=COLUMNS, tz=0, profiling=False):
    """What the module reads from each capture, typed as the exports type
    it, one capture after the other, with the capture's name in front;
    without profiling events unless `profiling`."""
    if not profiling:
        tree = {"AND": [["event_class", "!=", "Profiling"]] + ([tree] if tree else [])}
    tables = []
    for name, path in paths:
        with _pml_core.VantrelReaderCore(path) as reader:
            indices = (list(range(reader.event_count)) if tree is None
                       else reader.filter_events_array(tree, tz))
            batch = C.parquet_batch(reader.read_events_arrow(indices, columns, tz), columns, tz)
        table = pa.Table.from_batches([batch])
        tables.append(table.add_column(0, "capture", pa.array([name] * len(table), pa.string())))
    return plain_table(pa.concat_tables(tables))


PROCESS_TEXTS = {"process_name", "image_path", "command_line", "user", "company", "version",
                 "description", "integrity"}


def plain_table(table):
    """Dictionary columns as plain ones, so tables from any reader compare."""
    return pa.table({f.name: table.column(f.name).cast(pa.string())
                     if pa.types.is_dictionary(f.type) else table.column(f.name)
                     for f in table.schema})


def frame_table(df):
    return plain_table(pa.Table.from_pandas(df, preserve_index=False))


def good_paths(captures):
    return [(name, captures[name]) for name in sorted(n for n, _, _ in GOOD)]


@pytest.mark.parametrize("filter, tree, per_partition, profiling", [
    (None, None, 7, True),
    (TREE, TREE, 10, False),
    (TEXT, TEXT_TREE, 13, False),
    # Each capture's own first event: events 0 to 10 lie within its first millisecond.
    ("timestamp <= +1ms", ["event_index", "<=", 10], 6, False),
])
def test_frame_equals_each_capture_read_alone(client, captures, filter, tree, per_partition,
                                              profiling):
    frame = vd.read_captures([p for _, p in good_paths(captures)], filter=filter,
                             columns=COLUMNS, events_per_partition=per_partition,
                             profiling=profiling)
    assert frame.npartitions == sum(math.ceil(n / per_partition) for _, n, _ in GOOD)
    assert list(frame.columns) == ["capture"] + COLUMNS
    # The process texts stay categoricals (dictionaries); the rest are Arrow dtypes.
    assert all(str(t).endswith("[pyarrow]") or (c in PROCESS_TEXTS and str(t) == "category")
               for c, t in frame.dtypes.items())
    assert str(frame.dtypes["process_name"]) == "category"
    expected = expected_table(good_paths(captures), tree, profiling=profiling)
    assert expected.num_rows
    result = frame_table(frame.compute())
    assert result.schema == expected.schema
    assert result.equals(expected)
    few = frame_table(frame[["capture", "pid"]].compute())
    assert few.equals(expected.select(["capture", "pid"]))


def test_directory_glob_and_groupby(client, captures):
    folder = os.path.dirname(captures["alpha"])
    by_dir = vd.read_captures(folder, on_error="skip")
    by_glob = vd.read_captures(os.path.join(folder, "[a-c]*.pml"), tz="America/New_York")
    assert by_glob.dtypes["timestamp"].pyarrow_dtype == pa.timestamp("ns", "America/New_York")
    counts = vd.read_captures(folder, filter="not process_name is System", on_error="skip",
                              events_per_partition=8).groupby("process_name").size()
    assert by_dir.npartitions == sum(1 for _, count, _ in GOOD if count)
    in_dir, in_glob, counts = dask.compute(by_dir["capture"].unique(),
                                           by_glob["capture"].unique(), counts)
    assert sorted(in_dir) == sorted(name for name, count, _ in GOOD if count)
    assert set(in_glob) == {"alpha", "bravo", "charlie"}
    names = expected_table(good_paths(captures), {"NOT": ["process_name", "is", "System"]},
                           ["process_name"]).column("process_name").to_pylist()
    assert counts.to_dict() == Counter(names)


def test_damaged_capture_is_named_or_skipped(client, captures, caplog):
    folder = os.path.dirname(captures["alpha"])
    with pytest.raises(CaptureError, match=re.escape(captures["damaged"]) + ".*truncated"):
        vd.read_captures(folder)
    with caplog.at_level("WARNING", logger="vantrel_reader"):
        frame = vd.read_captures(folder, on_error="skip", columns=COLUMNS)
    assert captures["damaged"] in caplog.text
    assert frame_table(frame.compute()).equals(expected_table(good_paths(captures)))


@pytest.mark.parametrize("on_error", ["raise", "skip"])
def test_capture_damaged_after_planning(client, captures, tmp_path, on_error):
    """A capture that a worker cannot open any more fails its own partitions,
    with its name, and never the worker."""
    for name in ("alpha", "bravo"):
        shutil.copy(captures[name], tmp_path / (name + ".pml"))
    frame = vd.read_captures(str(tmp_path), columns=COLUMNS, events_per_partition=10,
                             on_error=on_error)
    shutil.copy(captures["damaged"], tmp_path / "bravo.pml")
    if on_error == "raise":
        with pytest.raises(CaptureError, match=re.escape(str(tmp_path / "bravo.pml"))):
            frame.compute()
    else:
        assert frame_table(frame.compute()).equals(expected_table([("alpha",
                                                                    captures["alpha"])]))
    assert len(client.scheduler_info()["workers"]) == 2


@pytest.mark.parametrize("kwargs, message", [
    (dict(filter="pid is"), "expected a value"),
    (dict(filter="pid is 4x"), "not a whole number"),
    (dict(columns=["pid", "nope"]), "'nope'"),
    (dict(tz="Mars/Olympus"), "unknown time zone"),
    (dict(on_error="ignore"), "on_error"),
    (dict(events_per_partition=0), "at least 1"),
])
def test_bad_arguments_fail_before_any_task(captures, kwargs, message):
    with pytest.raises(ValueError, match=message):
        vd.read_captures(captures["alpha"], **kwargs)


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="recorded capture not present")
def test_recorded_capture_in_uneven_partitions():
    with vantrel_reader.open(REAL_CAPTURE) as capture:
        expected = plain_table(capture.events("operation is CreateFile", "all").to_arrow())
    frame = vd.read_captures(REAL_CAPTURE, filter="operation is CreateFile", columns="all",
                             events_per_partition=300)
    assert frame.npartitions == math.ceil(1247 / 300)
    result = frame_table(frame.compute(scheduler="synchronous"))
    assert expected.num_rows and set(result["capture"].to_pylist()) == {"win7-game"}
    assert result.drop(["capture"]).equals(expected.select(result.column_names[1:]))


def test_same_name_in_two_folders_is_refused(captures, tmp_path):
    shutil.copy(captures["alpha"], tmp_path / "alpha.pml")
    with pytest.raises(ValueError, match="same name 'alpha'"):
        vd.read_captures([captures["alpha"], str(tmp_path)])


# -- Parquet datasets -----------------------------------------------------------

def dataset_by_duckdb(out_dir):
    duckdb = pytest.importorskip("duckdb")
    glob = os.path.join(str(out_dir), "*", "*.parquet")
    result = duckdb.sql("SELECT * FROM read_parquet('%s', hive_partitioning=true) "
                        "ORDER BY capture, event_index" % glob).arrow()
    return result.read_all() if hasattr(result, "read_all") else result


def comparable(table, columns, expected):
    """`table` with the types of `expected`, and times as nanoseconds since
    1970, for readers that give texts as large or dictionary strings or times
    in another zone."""
    def instants(t):
        t = plain_table(t.select(columns))
        return pa.table({n: t.column(n).cast(pa.int64()) if pa.types.is_timestamp(
            t.column(n).type) else t.column(n) for n in columns})
    wanted = instants(expected)
    return instants(table).cast(wanted.schema), wanted


def rows_of(table, name):
    return table.filter(pc.equal(table["capture"], name)).num_rows


def test_dataset_reads_back_in_duckdb_and_dask(client, captures, tmp_path):
    out = tmp_path / "dataset"
    result = vd.to_dataset(str(out), os.path.dirname(captures["alpha"]), filter=TEXT,
                           columns=COLUMNS, tz="+01:00", on_error="skip", events_per_file=4)
    expected = expected_table(good_paths(captures), TEXT_TREE, tz=3600)
    assert sorted(result.written) == [(name, rows_of(expected, name)) for name, _ in
                                      good_paths(captures)]
    assert [path for path, _ in result.skipped] == [captures["damaged"]]
    assert sorted(os.listdir(out)) == ["capture=" + name for name, _ in good_paths(captures)]
    assert len(os.listdir(out / "capture=bravo")) == math.ceil(rows_of(expected, "bravo") / 4)
    names = ["capture"] + COLUMNS
    by_duckdb, wanted = comparable(dataset_by_duckdb(out), names, expected)
    assert by_duckdb.equals(wanted)
    by_dask = dd.read_parquet(str(out)).compute().sort_values(["capture", "event_index"])
    by_dask, wanted = comparable(pa.Table.from_pandas(by_dask, preserve_index=False), names,
                                 expected)
    assert by_dask.equals(wanted)
    schema = pytest.importorskip("pyarrow.parquet").read_schema(
        out / "capture=alpha" / "part-0.parquet")
    assert schema.field("timestamp").type == pa.timestamp("ns", tz="+01:00")


def test_dataset_is_incremental(captures, tmp_path):
    out = str(tmp_path / "dataset")
    two = [captures["alpha"], captures["delta"]]
    first = datasets.export_dataset(out, two)
    assert first.written == [("alpha", 21), ("delta", 0)] and not first.present
    stamp = os.stat(os.path.join(out, "capture=alpha", "part-0.parquet")).st_mtime_ns
    again = datasets.export_dataset(out, two + [captures["golf"]])
    assert again.written == [("golf", 9)] and again.present == ["alpha", "delta"]
    assert os.stat(os.path.join(out, "capture=alpha", "part-0.parquet")).st_mtime_ns == stamp
    redone = datasets.export_dataset(out, two, filter="pid is 4", overwrite=True)
    assert [n for n, _ in redone.written] == ["alpha", "delta"]
    table = dataset_by_duckdb(out)
    alpha = table.filter(pc.equal(table["capture"], "alpha"))
    assert alpha.column("pid").to_pylist() == [4] * redone.written[0][1]
    assert sorted(os.listdir(out)) == ["capture=alpha", "capture=delta", "capture=golf"]


def test_interrupted_capture_is_never_present(captures, tmp_path, monkeypatch):
    """A capture whose writing fails halfway leaves neither its directory nor
    its temporary files; the next export writes it whole."""
    out = str(tmp_path / "dataset")
    real = datasets.write_files

    def fail_after_one_file(directory, schema, pages, events_per_file):
        real(directory, schema, [next(iter(pages))], events_per_file)
        raise OSError("disk full")

    monkeypatch.setattr(datasets, "write_files", fail_after_one_file)
    with pytest.raises(OSError, match="disk full"):
        datasets.export_dataset(out, captures["alpha"], events_per_file=5)
    assert [files for _, _, files in os.walk(out) if files] == []
    monkeypatch.setattr(datasets, "write_files", real)
    assert datasets.export_dataset(out, captures["alpha"]).written == [("alpha", 21)]
    assert os.listdir(out) == ["capture=alpha"]


def test_export_dataset_command(captures, tmp_path):
    out = tmp_path / "dataset"
    folder = os.path.dirname(captures["alpha"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))

    def run(*args):
        return subprocess.run([sys.executable, "-m", "vantrel_reader", "export-dataset",
                               str(out), *args], capture_output=True, text=True, env=env,
                              timeout=120)

    options = ["-f", "process_name is svchost.exe", "-c", "pid"]
    failed = run(folder, *options)
    assert failed.returncode == 2 and captures["damaged"] in failed.stderr
    done = run(folder, "--skip-damaged", *options)
    assert done.returncode == 0, done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    # The captures written before the damaged one stay as they are.
    assert [name for kind, name, *_ in lines if kind == "present"] == ["alpha", "bravo",
                                                                      "charlie"]
    assert [name for kind, name, *_ in lines if kind == "written"] == ["delta", "echo",
                                                                      "foxtrot", "golf"]
    assert [name for kind, name, *_ in lines if kind == "skipped"] == [captures["damaged"] + ":"]
    table = dataset_by_duckdb(out)
    assert table.column_names == ["event_index", "pid", "capture"]
    assert set(table.column("pid").to_pylist()) == {700}


def test_core_import_needs_no_dask():
    code = ("import sys, vantrel_reader, vantrel_reader.capture_set, vantrel_reader.datasets, "
            "vantrel_reader.cli; sys.exit('dask' in sys.modules)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.environ.get("PYTHONPATH", "")]))
    assert subprocess.run([sys.executable, "-c", code], env=env).returncode == 0
