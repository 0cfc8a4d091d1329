"""The viewer's ASGI application: the page, and read-only JSON endpoints over
one open capture.

Every endpoint answers GET only. Requests are bounded: a page holds at most
MAX_PAGE_ROWS rows, a filter at most MAX_FILTER_LENGTH characters, a
histogram at most MAX_BUCKETS buckets; larger requests get 413. Filter faults
get 400 with the message and, for a readable filter, the column it points at;
a selection whose scan a newer one cancelled gets 409.

    /                 the page
    /static/NAME      its script and style
    /api/info         the capture: path, machine, counts, first and last time
    /api/select       the number of events a selection holds
    /api/rows         display texts of a selection's rows start .. start+count
                      (fewer when they are large: "more" says the rest follows)
    /api/position     where an event lies in a selection
    /api/event        every column of one event but its stack, and its detail members
    /api/stack        one event's stack: each frame's address and location (the
                      first MAX_STACK_FRAMES; "more" counts the rest)
    /api/processes    the process tree, parents before children
    /api/histogram    a selection's event counts over the capture's time

A selection is given by the parameters filter (readable text or the JSON
tree), from and to (times as the command line reads them), profiling
(1 to keep profiling events), process (PID|NAME[,...]: only the events of
those processes) and descendants (1: also of every process they started).
"""

import html
import json
import os
import threading
from typing import (Any, Awaitable, Callable, Dict, List, Mapping, Optional, Sequence, Tuple,
                    Union)

import numpy as np
import numpy.typing as npt
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from .. import columns as _columns
from ..capture import Capture
from ..fields import DEFAULT_COLUMNS, canonical_name
from ..fields import names as field_names
from ..process_tree import process_items
from ..process_tree import tree_order
from . import histogram
from .guard import Guard, allowed_hosts
from .selections import Selection, Selections, Superseded

# A request's query parameters.
Params = Mapping[str, str]
# What an endpoint answers, as JSON.
Answer = Dict[str, Any]

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
# The page and what it loads, read once and served from memory.
STATIC_FILES = {"index.html": "text/html", "viewer.js": "text/javascript; charset=utf-8",
                "viewer.css": "text/css; charset=utf-8"}
MAX_PAGE_ROWS = 1000
MAX_FILTER_LENGTH = 4096
MAX_TIME_LENGTH = 64
MAX_COLUMNS = 64
MAX_BUCKETS = 4000
# About how many bytes of texts one /api/rows answer holds: fewer rows than
# asked for when rows are large (a process's long texts are in each of its
# rows).
MAX_ROWS_BYTES = 4 << 20
# The frames of a stack that /api/stack sends; the answer counts the rest.
MAX_STACK_FRAMES = 2000
# The stack pane's columns, read apart from the properties: finding each
# frame's module takes longer, and the properties need not wait for it.
STACK_COLUMNS = ("stacktrace", "stack_locations")


class JSON(JSONResponse):
    """JSON in ASCII: a text the capture holds may be a lone surrogate (a bad
    UTF-16 name), which UTF-8 cannot carry and a JSON escape can."""

    def render(self, content: Any) -> bytes:
        """The content as compact ASCII JSON."""
        return json.dumps(content, separators=(",", ":")).encode("ascii")


class BadRequest(Exception):
    """A request the viewer refuses: its message, HTTP status and the
    members (input, column) the page uses to point at the fault."""

    def __init__(self, message: str, status: int = 400, **extra: Any) -> None:
        super().__init__(message)
        self.status = status
        self.extra = extra


def display_names(names: Sequence[str]) -> List[str]:
    """The columns to read for display texts: NAME_text for a typed column."""
    texts = set(_columns.text_column_names(names))
    return [n + _columns.TEXT_SUFFIX if n + _columns.TEXT_SUFFIX in texts else n
            for n in names]


def display_texts(capture: Capture, indices: Union[Sequence[int], npt.NDArray[np.int64]],
                  names: Sequence[str], budget: Optional[int] = None) -> Dict[str, List[str]]:
    """{name: [display text of each event]} for the events at `indices`;
    with a `budget`, for the first of them whose texts weigh about `budget`
    bytes together (at least one event)."""
    table = capture.read(indices, display_names(names)).combine_chunks()
    if budget is not None and table.num_rows > 1:
        batch = table.to_batches()[0]
        count = _columns.row_counts(_columns.row_sizes(batch, batch.schema.names,
                                                         _columns.MAX_SHOWN_ITEMS), budget)[0]
        table = table.slice(0, count)
    return {name: _columns.table_column(name, table.column(i).combine_chunks())
            for i, name in enumerate(names)}


class Viewer:
    """What the endpoints read: one capture, its selections and its clock."""

    def __init__(self, capture: Capture) -> None:
        self.capture = capture
        self.selections = Selections(capture)
        self._clock: Optional[histogram.Clock] = None
        self._clock_lock = threading.Lock()
        self._stopping = threading.Event()
        self._warm_thread: Optional[threading.Thread] = None

    def warm(self) -> None:
        """Scans the selection a page opens with (every event but the
        profiling ones) and samples the clock, in the background, so that
        they are ready when the page first asks. stop() ends it."""
        def work() -> None:
            try:
                for step in (lambda: self.selection({}), self.clock):
                    if self._stopping.is_set():
                        return
                    step()
            except Exception:
                pass  # the page's own request reports it
        self._warm_thread = threading.Thread(target=work, name="viewer-warm", daemon=True)
        self._warm_thread.start()

    def stop(self) -> None:
        """Cancels the warm-up and the scans running and waits for the
        warm-up to end, so that no thread is inside the native reader when
        the capture is closed or the interpreter ends."""
        self._stopping.set()
        thread = self._warm_thread
        # A scan that begins after a cancel is not cancelled by it: cancel
        # again until the thread is done.
        while True:
            self.capture.core.cancel()
            if thread is None or not thread.is_alive():
                return
            thread.join(0.05)

    def clock(self) -> histogram.Clock:
        """The capture's clock, sampled at the first call."""
        with self._clock_lock:
            if self._clock is None:
                self._clock = histogram.Clock(self.capture)
            return self._clock

    # -- parameters ---------------------------------------------------------

    def selection(self, params: Params, newest: bool = False) -> Selection:
        """The selection the parameters give (filter, from, to, profiling);
        BadRequest for a fault of theirs. `newest`: cancel older scans."""
        filter_text = _text(params, "filter", MAX_FILTER_LENGTH).strip()
        time_from = _text(params, "from", MAX_TIME_LENGTH).strip()
        time_to = _text(params, "to", MAX_TIME_LENGTH).strip()
        profiling = params.get("profiling", "0") == "1"
        process = _text(params, "process", MAX_FILTER_LENGTH).strip()
        descendants = params.get("descendants", "0") == "1"
        if process:
            try:
                process_items(process)
            except ValueError as e:
                raise BadRequest("process: %s" % e, input="process") from None
        if descendants and not process:
            raise BadRequest("descendants applies to a process: give process", input="process")
        try:
            return self.selections.get(filter_text, time_from, time_to, profiling, newest,
                                       process, descendants)
        except Superseded:
            raise BadRequest("superseded by a newer filter", 409) from None
        except ValueError as e:
            raise _filter_error(e) from None
        except RuntimeError as e:
            raise BadRequest("filter: %s" % e, input="filter") from None

    # -- endpoints (run in worker threads) ------------------------------------

    def info(self, params: Params) -> Answer:
        """The capture's path, machine, counts, fields and the limits."""
        capture = self.capture
        info = capture.info
        return {"path": capture.path, "event_count": capture.event_count,
                "tz_offset": capture.tz_offset,
                "info": [[k, v] for k, v in info.items()],
                "fields": field_names(), "default_columns": list(DEFAULT_COLUMNS),
                "limits": {"page_rows": MAX_PAGE_ROWS, "filter_length": MAX_FILTER_LENGTH}}

    def select(self, params: Params) -> Answer:
        """The number of events the selection holds."""
        return {"count": self.selection(params, newest=True).count}

    def rows(self, params: Params) -> Answer:
        """Display texts of the selection's rows start .. start+count."""
        names = _column_list(params)
        count = _number(params, "count", 0, MAX_PAGE_ROWS)
        selection = self.selection(params)
        start = _number(params, "start", 0, None)
        indices = selection.event_indices(start, min(start + count, selection.count))
        cells = display_texts(self.capture, indices, names, MAX_ROWS_BYTES) if len(indices) \
            else {n: [] for n in names}
        given = len(cells[names[0]]) if names else len(indices)
        # "more": the answer holds fewer rows than asked for (large rows);
        # the rest follows from start + len(index).
        return {"total": selection.count, "start": start, "index": indices[:given].tolist(),
                "columns": names, "cells": [cells[n] for n in names],
                "more": given < len(indices)}

    def position(self, params: Params) -> Answer:
        """Where an event lies in the selection (None when outside)."""
        event = _number(params, "event", 0, None)
        return {"position": self.selection(params).position(event)}

    def event(self, params: Params) -> Answer:
        """Every column of one event but its stack, and its detail's members."""
        index = _number(params, "index", 0, self.capture.event_count - 1)
        names = [n for n in field_names() if n not in STACK_COLUMNS]
        texts = display_texts(self.capture, np.array([index], np.int64), names)
        detail_text = texts.pop("detail")[0]
        detail: Dict[str, Any]
        try:
            detail = json.loads(detail_text)
        except ValueError:
            detail = {"": detail_text}
        return {"index": index, "properties": [[n, v[0]] for n, v in texts.items()],
                "detail": [[k, v] for k, v in detail.items()]}

    def stack(self, params: Params) -> Answer:
        """One event's stack: each frame's address and location."""
        index = _number(params, "index", 0, self.capture.event_count - 1)
        table = self.capture.read(np.array([index], np.int64), list(STACK_COLUMNS))
        addresses = table.column("stacktrace").combine_chunks()
        locations = table.column("stack_locations").combine_chunks()
        count = len(addresses[0].values) if addresses[0].is_valid else 0
        shown = min(count, MAX_STACK_FRAMES)
        addresses = addresses[0].values[:shown].to_pylist() if shown else []
        locations = locations[0].values[:shown].to_pylist() if shown else []
        # "more": the frames past the first MAX_STACK_FRAMES, not sent.
        return {"index": index,
                "frames": [["0x%x" % a, loc] for a, loc in zip(addresses, locations)],
                "more": count - shown}

    def processes(self, params: Params) -> Answer:
        """The process tree, parents before children, with each depth."""
        table = self.capture.core.processes(self.capture.tz_offset)
        out = []
        for depth, i, _, missing in tree_order(table):
            p = table[i]
            out.append({"depth": depth, "index": p["process_index"], "pid": p["pid"],
                        "name": p["process_name"], "command_line": p["command_line"],
                        "parent_missing": missing})
        return {"processes": out}

    def histogram(self, params: Params) -> Answer:
        """The selection's event counts in equal buckets of the capture's time."""
        buckets = _number(params, "buckets", 1, MAX_BUCKETS)
        selection = self.selection(params)
        clock = self.clock()
        info = self.capture.info
        return {"span": clock.span, "first": info["First event"], "last": info["Last event"],
                "ticks_per_second": histogram.TICKS_PER_SECOND,
                "counts": histogram.counts(clock, selection, buckets)}


def _text(params: Params, name: str, limit: int) -> str:
    value = params.get(name, "")
    if len(value) > limit:
        raise BadRequest("%s is longer than %d characters" % (name, limit), 413, input=name)
    return value


def _number(params: Params, name: str, low: int, high: Optional[int]) -> int:
    text = params.get(name, "")
    try:
        value = int(text)
    except (TypeError, ValueError):
        raise BadRequest("%s: expected a whole number" % name) from None
    if value < low:
        raise BadRequest("%s must be at least %d" % (name, low))
    if high is not None and value > high:
        raise BadRequest("%s must be at most %d" % (name, high), 413 if name == "count" else 400)
    return value


def _column_list(params: Params) -> List[str]:
    items = [c for c in _text(params, "columns", 2000).split(",") if c.strip()]
    if len(items) > MAX_COLUMNS:
        raise BadRequest("more than %d columns" % MAX_COLUMNS, 413)
    names: List[str] = []
    for item in items or DEFAULT_COLUMNS:
        name = canonical_name(item)
        if name is None:
            raise BadRequest("unknown column '%s'" % item.strip())
        if name not in names:
            names.append(name)
    return names


def _filter_error(e: ValueError) -> BadRequest:
    """A ValueError of the API's selection as a 400 naming its input and,
    for a readable filter, the column it points at."""
    message = str(e)
    for option, name in (("from_: ", "from"), ("to: ", "to")):
        if message.startswith(option):
            return BadRequest("%s: %s" % (name, message[len(option):]), input=name)
    column = getattr(e, "column", None)
    return BadRequest(message, input="filter", column=column)


def create_app(capture: Capture, token: str, port: int, warm: bool = False) -> Guard:
    """The application for one open capture, refusing requests without
    `token` or addressed to another host than 127.0.0.1:`port`. `warm`:
    prepare the first view in the background at once."""
    viewer = Viewer(capture)
    if warm:
        viewer.warm()
    files: Dict[str, Tuple[str, str]] = {}
    for name, media_type in STATIC_FILES.items():
        with open(os.path.join(STATIC, name), encoding="utf-8") as f:
            files[name] = (f.read(), media_type)
    page = files.pop("index.html")[0].replace("{{TOKEN}}", html.escape(token, quote=True))

    async def index(request: Request) -> Response:
        return Response(page, media_type="text/html; charset=utf-8")

    def static(name: str) -> Callable[[Request], Awaitable[Response]]:
        body, media_type = files[name]

        async def serve(request: Request) -> Response:
            return Response(body, media_type=media_type)
        return serve

    def endpoint(method: Callable[[Params], Answer]) -> Callable[[Request], Awaitable[Response]]:
        async def handle(request: Request) -> Response:

            try:
                body = await run_in_threadpool(method, request.query_params)
            except BadRequest as e:
                return JSON({"error": str(e), **e.extra}, status_code=e.status)
            except (RuntimeError, OSError, IndexError, UnicodeError) as e:
                # The capture failed under the request (e.g. the file was cut).
                return JSON({"error": str(e)}, status_code=500)
            return JSON(body)
        return handle

    routes = [Route("/", index, methods=["GET"])]
    routes += [Route("/api/" + name, endpoint(getattr(viewer, name)), methods=["GET"])
               for name in ("info", "select", "rows", "position", "event", "stack", "processes",
                            "histogram")]
    routes += [Route("/static/" + name, static(name), methods=["GET"]) for name in files]
    app = Starlette(routes=routes)
    app.state.viewer = viewer
    return Guard(app, token, allowed_hosts(port))
