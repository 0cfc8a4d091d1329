"""The viewer's server alone: who may ask, what it refuses, and what its
endpoints answer, through Starlette's test client."""

import html
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.parse

import numpy as np
import pytest

pytest.importorskip("starlette")
httpx = pytest.importorskip("httpx")

from starlette.testclient import TestClient  # noqa: E402

import pml_writer as w  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader.cli import main  # noqa: E402
from vantrel_reader.viewer import app as viewer_app  # noqa: E402
from vantrel_reader.viewer.app import create_app  # noqa: E402
from vantrel_reader.viewer.selections import Selections, Superseded  # noqa: E402
from viewer_captures import SMALL_EVENTS, small_capture  # noqa: E402

PORT = 8123
TOKEN = "secret-token"
HOST = "http://127.0.0.1:%d" % PORT


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer") / "small.pml"
    small_capture().write(str(path))
    with vantrel_reader.open(str(path)) as c:
        yield c


@pytest.fixture(scope="module")
def client(capture):
    with TestClient(create_app(capture, TOKEN, PORT), base_url=HOST) as c:
        c.headers["X-Viewer-Token"] = TOKEN
        yield c


def get(client, path, **params):
    response = client.get(path, params=params)
    assert response.status_code == 200, response.text
    return response.json()


# -- who may ask ------------------------------------------------------------

@pytest.mark.parametrize("url, headers, status", [
    ("/api/info", {}, 403),                                            # no token
    ("/api/info", {"X-Viewer-Token": "wrong"}, 403),
    ("/api/info?token=wrong", {}, 403),
    ("/api/info?token=" + TOKEN[:-1], {}, 403),                        # a prefix
    ("/", {}, 403),
    ("/static/viewer.js", {}, 403),
    ("/api/info", {"X-Viewer-Token": TOKEN, "Host": "evil.example:%d" % PORT}, 403),
    ("/api/info", {"X-Viewer-Token": TOKEN, "Host": "evil.example"}, 403),
    ("/api/info", {"X-Viewer-Token": TOKEN, "Host": "127.0.0.1:%d" % (PORT + 1)}, 403),
    ("/?token=" + TOKEN, {"Host": "127.0.0.2:%d" % PORT}, 403),
    ("/api/info", {"X-Viewer-Token": TOKEN}, 200),
    ("/api/info?token=" + TOKEN, {}, 200),
    ("/?token=" + TOKEN, {"Host": "localhost:%d" % PORT}, 200),
    ("/static/viewer.js?token=" + TOKEN, {}, 200),
])
def test_token_and_host_are_required(capture, url, headers, status):
    with TestClient(create_app(capture, TOKEN, PORT), base_url=HOST) as c:
        response = c.get(url, headers=headers)
    assert response.status_code == status
    if status == 403:
        assert TOKEN not in response.text
    assert response.headers["cache-control"] == "no-store"
    assert response.headers["referrer-policy"] == "no-referrer"


def test_the_page_carries_the_token_to_its_scripts(client):
    page = client.get("/").text
    assert 'content="%s"' % TOKEN in page
    assert "static/viewer.js?token=%s" % TOKEN in page
    assert "http://" not in page and "https://" not in page  # nothing from the internet
    assert "script-src 'self'" in client.get("/").headers["content-security-policy"]


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
@pytest.mark.parametrize("path", ["/", "/api/select", "/api/rows", "/api/event",
                                  "/static/viewer.js"])
def test_nothing_can_be_written(client, method, path):
    assert client.request(method, path).status_code == 405


# -- bounds and faults ---------------------------------------------------------

@pytest.mark.parametrize("path, params, status", [
    ("/api/rows", {"start": 0, "count": viewer_app.MAX_PAGE_ROWS + 1}, 413),
    ("/api/rows", {"start": 0, "count": 10,
                   "filter": "path contains " + "a" * viewer_app.MAX_FILTER_LENGTH}, 413),
    ("/api/select", {"from": "1" * (viewer_app.MAX_TIME_LENGTH + 1)}, 413),
    ("/api/rows", {"start": 0, "count": 1, "columns": ",".join(["pid"] * 65)}, 413),
    ("/api/histogram", {"buckets": viewer_app.MAX_BUCKETS + 1}, 400),
    ("/api/rows", {"start": -1, "count": 10}, 400),
    ("/api/rows", {"start": "x", "count": 10}, 400),
    ("/api/rows", {"start": 0, "count": 10, "columns": "pid,nonsense"}, 400),
    ("/api/event", {"index": SMALL_EVENTS}, 400),
])
def test_oversized_and_malformed_requests_are_refused(client, path, params, status):
    response = client.get(path, params=params)
    assert response.status_code == status
    assert response.json()["error"]


@pytest.mark.parametrize("params, input_name, column, words", [
    ({"filter": "pid is 600 and (pid is 3"}, "filter", 16, "not closed"),
    ({"filter": "pid is 6x0"}, "filter", 8, "not a whole number"),
    ({"filter": "pid is 600 or nosuchfield is 3"}, "filter", 15, "unknown field"),
    ({"filter": "pid is 600 or pid near 4"}, "filter", 19, "unknown operator: 'near'"),
    ({"filter": "pid is 600 or path regex '(x'"}, "filter", 26, "regular expression"),
    ({"filter": '["pid", "near", 4]'}, "filter", None, "near"),
    ({"to": "+3 weeks"}, "to", None, "unknown unit"),
    ({"from": "yesterday"}, "from", None, "not a time"),
])
def test_filter_faults_name_their_input_and_column(client, params, input_name, column, words):
    response = client.get("/api/select", params=params)
    assert response.status_code == 400
    body = response.json()
    assert body["input"] == input_name
    assert body.get("column") == column
    assert words in body["error"].lower()


# -- what the endpoints answer ---------------------------------------------------

def test_rows_are_the_pages_of_the_selection(client, capture):
    selection = {"filter": "pid is 600 and result is SUCCESS", "from": "+10s", "to": "+50s"}
    expected = capture.events(selection["filter"], from_="+10s", to="+50s").indices()
    assert get(client, "/api/select", **selection)["count"] == len(expected)
    page = get(client, "/api/rows", start=5, count=7, columns="event_index,pid,timestamp",
               **selection)
    assert page["total"] == len(expected)
    assert page["index"] == expected[5:12].tolist()
    indices, pids, times = page["cells"]
    assert indices == [str(i) for i in expected[5:12]]
    assert set(pids) == {"600"}
    assert times[0] == "2024-01-17T21:20:%02d.0000000" % expected[5]
    # The last page stops at the end of the selection.
    tail = get(client, "/api/rows", start=len(expected) - 2, count=50, **selection)
    assert tail["index"] == expected[-2:].tolist()
    assert get(client, "/api/rows", start=len(expected) + 5, count=5, **selection)["index"] == []


def test_positions_of_events_in_a_selection(client):
    selection = {"filter": "pid is 700"}  # every third event: 0, 3, 6, ...
    assert get(client, "/api/position", event=9, **selection)["position"] == 3
    assert get(client, "/api/position", event=10, **selection)["position"] is None
    assert get(client, "/api/position", event=10)["position"] == 10
    assert get(client, "/api/position", event=SMALL_EVENTS)["position"] is None


def test_an_event_its_properties_detail_and_stack(client):
    event = get(client, "/api/event", index=4)
    properties = dict(event["properties"])
    assert properties["process_name"] == "explorer.exe"
    assert properties["operation"] == "CreateFile"
    assert properties["duration"] == "0.0000004"
    assert properties["timestamp"] == "2024-01-17T21:20:04.0000000"
    assert "stacktrace" not in properties and "detail" not in properties
    assert properties["path"] == "C:\\files\\file4.txt"
    assert "Desired Access" in dict(event["detail"])
    stack = get(client, "/api/stack", index=4)["frames"]
    assert stack == [["0x7ff600000014", "explorer.exe+0x14"],
                     ["0xfffff80002a01234", "ntoskrnl.exe+0x1234"]]


def test_the_process_tree_lists_parents_before_children(client):
    processes = get(client, "/api/processes")["processes"]
    shown = [(p["depth"], p["name"], p["pid"]) for p in processes]
    assert shown == [(0, "System", 4), (0, "services.exe", 500), (1, "explorer.exe", 600),
                     (2, "notes.exe", 700)]


def test_texts_that_utf8_cannot_carry_are_sent_escaped(tmp_path):
    c = w.Capture()
    c.add_process(1, pid=5, process_name="bad\ud800name.exe")  # a lone surrogate
    path = tmp_path / "bad.pml"
    c.write(str(path))
    with vantrel_reader.open(str(path)) as bad, \
            TestClient(create_app(bad, TOKEN, PORT), base_url=HOST) as client:
        response = client.get("/api/processes", headers={"X-Viewer-Token": TOKEN})
    assert response.status_code == 200
    assert "\\ud800" in response.text
    assert response.json()["processes"][0]["name"] == "bad\ud800name.exe"


def test_a_capture_cut_while_viewed_is_reported_as_json(tmp_path):
    path = tmp_path / "cut.pml"
    small_capture().write(str(path))
    with vantrel_reader.open(str(path)) as cut, \
            TestClient(create_app(cut, TOKEN, PORT), base_url=HOST) as client:
        client.headers["X-Viewer-Token"] = TOKEN
        assert client.get("/api/rows", params={"start": 0, "count": 5}).status_code == 200
        os.truncate(path, os.path.getsize(path) // 2)
        response = client.get("/api/rows", params={"start": 50, "count": 5})
    assert response.status_code == 500
    assert "capture file changed" in response.json()["error"]


@pytest.mark.parametrize("buckets", [1, 7, 60, 100])
@pytest.mark.parametrize("selection", [{}, {"filter": "pid is 700"}, {"from": "+20s"}])
def test_histogram_counts_events_per_time_bucket(client, capture, buckets, selection):
    h = get(client, "/api/histogram", buckets=buckets, **selection)
    assert h["span"] == (SMALL_EVENTS - 1) * 10 ** 7
    # Event i lies i seconds after the first: bucket floor(i * buckets / 59).
    indices = capture.events(selection.get("filter"), from_=selection.get("from")).indices()
    expected = np.bincount(np.minimum(indices * buckets // (SMALL_EVENTS - 1), buckets - 1),
                           minlength=buckets)
    assert h["counts"] == expected.tolist()


# -- a newer selection cancels an older one ------------------------------------------

class _SlowCapture:
    """Stands for a capture whose first scan runs until it is cancelled."""

    event_count = 10

    def __init__(self):
        self.scanning = threading.Event()
        self.cancelled = threading.Event()
        self.core = self
        self.slow = True
        self.scans = 0

    def cancel(self):
        self.cancelled.set()

    def events(self, filter_text, columns, **kwargs):
        capture = self

        class _Events:
            filter_tree = filter_text

            def indices(self):
                capture.scans += 1
                if filter_text == "slow" and capture.slow:
                    capture.scanning.set()
                    if not capture.cancelled.wait(10):
                        raise AssertionError("the older scan was not cancelled")
                    raise RuntimeError("filter cancelled")
                return np.array([1, 2], np.int64)
        return _Events()


def test_a_newer_selection_cancels_the_scan_of_an_older_one():
    capture = _SlowCapture()
    selections = Selections(capture)
    outcome = []

    def older():
        try:
            selections.get("slow", "", "", False)
        except Superseded:
            outcome.append("superseded")

    thread = threading.Thread(target=older)
    thread.start()
    assert capture.scanning.wait(10)
    assert selections.get("other", "", "", False).count == 2  # not the newest
    assert not capture.cancelled.is_set()
    assert selections.get("fast", "", "", False, newest=True).count == 2
    thread.join(10)
    assert outcome == ["superseded"]
    # The cancelled selection is not kept as failed: asked again, it is scanned again.
    capture.slow = False
    assert selections.get("slow", "", "", False).count == 2
    # Kept selections are not scanned again.
    scans = capture.scans
    assert selections.get("fast", "", "", False, newest=True).count == 2
    assert selections.get("slow", "", "", False).count == 2
    assert capture.scans == scans


# -- the command ------------------------------------------------------------------------

def test_the_view_command_prints_an_address_that_serves_the_page(capture):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-m", "vantrel_reader", "view", capture.path,
                             "--no-browser"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        url = line.split(" at ", 1)[1].strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        assert "viewer.js" in httpx.get(url).text
        assert httpx.get(url.split("?")[0]).status_code == 403
    finally:
        proc.terminate()
        proc.wait(10)


def test_importing_the_package_does_not_import_the_server():
    code = ("import sys, vantrel_reader, vantrel_reader.cli; vantrel_reader.open; "
            "assert not [m for m in sys.modules if m.split('.')[0] in "
            "('starlette', 'uvicorn')], sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_the_view_command_reports_what_keeps_it_from_serving(capture, tmp_path, capsys):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        assert main(["view", capture.path, "--no-browser", "--port", str(port)]) == 2
    assert "cannot listen on 127.0.0.1:%d" % port in capsys.readouterr().err
    assert main(["view", str(tmp_path / "missing.pml"), "--no-browser"]) == 2
    assert "missing.pml: No such file or directory" in capsys.readouterr().err


# -- stopping, and starting the browser ---------------------------------------------------

@pytest.fixture(scope="module")
def warming(tmp_path_factory):
    """A capture whose warm-up scan takes a while: a Ctrl+C at start-up
    finds the warm-up inside the native reader."""
    from viewer_captures import write_big_capture

    return write_big_capture(tmp_path_factory.mktemp("viewer") / "warming.pml", 1_000_000)


def view(path, *args, env=None):
    env = dict(env or os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-m", "vantrel_reader", "view", str(path), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.03, 0.06, 0.1, 0.2, 0.3, 0.5, 0.8, 1.2])
def test_ctrl_c_at_start_up_stops_the_viewer_cleanly(warming, delay):
    # From the moment the warm-up begins (the address is printed right
    # after) to well into it.
    proc = view(warming, "--no-browser")
    try:
        proc.stdout.readline()
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode in (0, 128 + signal.SIGINT), (proc.returncode, err)
    assert "terminate called" not in err and "Traceback" not in err, err


def test_the_browser_is_started_on_an_address_without_the_token(capture, tmp_path):
    # A stand-in browser that writes down its arguments.
    record = tmp_path / "arguments.json"
    browser = tmp_path / "browser.py"
    browser.write_text("import json, sys\n"
                       "open(%r, 'w').write(json.dumps(sys.argv[1:]))\n" % str(record))
    env = dict(os.environ, BROWSER="%s %s %%s" % (sys.executable, browser))
    proc = view(capture.path, env=env)
    try:
        url = proc.stdout.readline().split(" at ", 1)[1].strip()
        token = url.split("token=", 1)[1]
        deadline = time.monotonic() + 30
        while not record.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        arguments = json.loads(record.read_text())
        assert arguments and not any(token in a for a in arguments)
        # It opens a page, readable by this user only, that leads to the address.
        (page,) = [a for a in arguments if a.startswith("file://")]
        path = urllib.parse.unquote(urllib.parse.urlparse(page).path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
        assert html.escape(url, quote=True) in open(path, encoding="utf-8").read()
        # The address still needs the token.
        assert "viewer.js" in httpx.get(url).text
        assert httpx.get(url.split("?")[0]).status_code == 403
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    assert proc.returncode == 128 + signal.SIGINT
    assert not os.path.exists(os.path.dirname(path))  # removed on the way out
