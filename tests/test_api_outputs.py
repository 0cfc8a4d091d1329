"""Events into pandas, Polars, Parquet and DuckDB: each holds what to_arrow
holds, and DuckDB's counts equal the module's own rows."""

import datetime
import os
import sys
from collections import Counter

import pytest

import _pml_core
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE
from test_cli import build_rich_capture

pa = pytest.importorskip("pyarrow")
pytest.importorskip("numpy")
import vantrel_reader  # noqa: E402

TYPED = "event_index,timestamp,duration,virtualized,process_name,operation,path,stacktrace"


@pytest.fixture(scope="module", params=["rich", "sample", "recorded"])
def capture(request, tmp_path_factory):
    if request.param == "rich":
        path = str(tmp_path_factory.mktemp("outputs") / "rich.pml")
        build_rich_capture().write(path)
    elif request.param == "sample":
        path = SAMPLE_CAPTURE
    else:
        if not os.path.exists(REAL_CAPTURE):
            pytest.skip("recorded capture not present")
        path = REAL_CAPTURE
    with vantrel_reader.open(path, tz="+01:00") as c:
        yield c


def test_to_pandas(capture):
    pytest.importorskip("pandas")
    events = capture.events(columns=TYPED, profiling=True)
    frame = events.to_pandas()
    assert list(frame.columns) == events.columns and len(frame) == len(events)
    assert str(frame["timestamp"].dtype).startswith("datetime64[ns, ")
    assert frame["timestamp"].iloc[0].utcoffset() == datetime.timedelta(hours=1)
    assert frame["duration"].dtype == "float64"
    assert str(frame["process_name"].dtype) == "category"
    table = events.to_arrow()
    assert frame["event_index"].tolist() == table.column("event_index").to_pylist()
    assert frame["path"].tolist() == table.column("path").to_pylist()


def test_to_polars(capture):
    polars = pytest.importorskip("polars")
    events = capture.events('event_class is "File System"', columns=TYPED)
    frame = events.to_polars()
    assert isinstance(frame, polars.DataFrame)
    assert frame.columns == events.columns and frame.height == len(events)
    assert frame["timestamp"][0].utcoffset() == datetime.timedelta(hours=1)
    assert frame["event_index"].to_list() == events.indices().tolist()


def test_to_polars_without_polars(capture, monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)  # import polars fails
    with pytest.raises(ImportError, match="to_polars\\(\\) needs Polars"):
        capture.events().to_polars()


def test_to_parquet(capture, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    events = capture.events(columns="all", profiling=True)
    path = tmp_path / "events.parquet"
    events.to_parquet(str(path), compression="zstd")
    back = pq.read_table(path)
    assert back.schema.field("timestamp").type == events.schema.field("timestamp").type
    assert back.to_pylist() == events.to_arrow().to_pylist()


def test_duckdb_group_by_equals_the_rows_of_the_module(capture):
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    events = capture.events("operation regex ^Reg or pid >= 800", columns=TYPED)
    assert events.to_duckdb(con, name="regs") is con
    query = "SELECT operation, count(*) FROM regs GROUP BY operation"
    counts = dict(con.sql(query).fetchall())
    with _pml_core.VantrelReaderCore(capture.path) as reader:
        rows = reader.read_events_batch(events.indices(), ["operation"], 3600)
    assert counts == Counter(r["operation"] for r in rows)
    # Each query reads the capture afresh.
    assert dict(con.sql(query).fetchall()) == counts
    kinds = {row[0]: row[1] for row in con.sql("DESCRIBE regs").fetchall()}
    assert kinds["timestamp"].startswith("TIMESTAMPTZ")  # zone-aware
    assert kinds["duration"] == "DOUBLE" and kinds["stacktrace"] == "UBIGINT[]"


def test_arrow_stream_interface(capture):
    events = capture.events(columns="event_index,operation")
    reader = pa.RecordBatchReader.from_stream(events)
    assert reader.read_all().equals(events.to_arrow())
    # A second stream starts again from the first event.
    assert pa.RecordBatchReader.from_stream(events).read_all().num_rows == len(events)
