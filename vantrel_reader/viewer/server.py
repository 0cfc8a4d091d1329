"""Serving the viewer: `vantrel-reader view CAPTURE [--port N] [--no-browser]`."""

import contextlib
import html
import os
import pathlib
import shutil
import signal
import socket
import sys
import tempfile
import threading
import webbrowser
from typing import Iterator, TextIO, Tuple, cast

import uvicorn
from starlette.applications import Starlette

from ..capture import Capture, cut_short_note
from ..timezones import TzSpec

from .app import Viewer, create_app
from .guard import Guard, new_token

HOST = "127.0.0.1"


def listening_socket(port: int) -> socket.socket:
    """A socket listening on 127.0.0.1:`port` (a free port for 0)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((HOST, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def address(port: int, token: str) -> str:
    """The viewer's address, token included, as printed and opened."""
    return "http://%s:%d/?token=%s" % (HOST, port, token)


def make_server(capture: Capture, sock: socket.socket,
                warm: bool = True) -> Tuple[uvicorn.Server, str]:
    """(uvicorn.Server, address) of the viewer of `capture` on `sock`.
    `warm`: prepare the first view in the background at once."""
    port: int = sock.getsockname()[1]
    token = new_token()
    config = uvicorn.Config(create_app(capture, token, port, warm=warm), log_level="warning",
                            access_log=False, lifespan="off")
    return uvicorn.Server(config), address(port, token)


def viewer_of(server: uvicorn.Server) -> Viewer:
    """The Viewer that a server of make_server answers from."""
    guard = server.config.app
    assert isinstance(guard, Guard)
    viewer: Viewer = cast(Starlette, guard.app).state.viewer
    return viewer


@contextlib.contextmanager
def launch_page(url: str) -> Iterator[str]:
    """A file:// address of a page that sends the browser on to `url`: the
    browser's command line, which every local user can read, then carries
    no token. The page is readable by this user only (a folder of mode 0700,
    a file of mode 0600) and removed at the end of the block."""
    folder = tempfile.mkdtemp(prefix="vantrel-viewer-")  # mode 0700
    path = os.path.join(folder, "open.html")
    target = html.escape(url, quote=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html>\n<html><head><meta charset="utf-8">'
                '<meta name="referrer" content="no-referrer">'
                '<meta http-equiv="refresh" content="0; url=%s">'
                '<title>Vantrel viewer</title></head>\n'
                '<body><a href="%s">Open the viewer</a></body></html>\n' % (target, target))
    try:
        yield pathlib.Path(path).as_uri()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _stop_quietly(viewer: Viewer) -> None:
    """viewer.stop(), not cut short by another Ctrl+C: it takes a moment,
    and a thread left inside the native reader would abort the process."""
    if threading.current_thread() is not threading.main_thread():
        viewer.stop()
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        viewer.stop()
    finally:
        signal.signal(signal.SIGINT, previous)


def serve(capture: Capture, port: int = 0, open_browser: bool = True,
          out: TextIO = sys.stdout) -> None:
    """Serves the viewer of an open capture until interrupted."""
    sock = listening_socket(port)
    try:
        server, url = make_server(capture, sock, warm=False)
        viewer = viewer_of(server)
        with contextlib.ExitStack() as stack:
            try:
                viewer.warm()
                print("Viewing %s at %s" % (capture.path, url), file=out)
                print("Press Ctrl+C to stop.", file=out, flush=True)
                if open_browser:
                    page = stack.enter_context(launch_page(url))

                    def start_browser() -> None:
                        if not webbrowser.open(page):
                            print("No browser could be started: open the address above.",
                                  file=out, flush=True)
                    threading.Thread(target=start_browser, daemon=True).start()
                server.run(sockets=[sock])
            finally:
                _stop_quietly(viewer)
    finally:
        sock.close()


def run(path: str, port: int = 0, open_browser: bool = True, tz: TzSpec = 0,
        salvage: bool = False) -> None:

    """Opens the capture at `path` and serves its viewer until interrupted.
    ValueError with a one-line message when the capture cannot be opened or
    the port not taken."""
    import vantrel_reader

    try:
        capture = vantrel_reader.open(path, tz, salvage=salvage)
    except (OSError, RuntimeError, ValueError) as e:
        raise ValueError("%s: %s" % (path, getattr(e, "strerror", None) or e)) from None
    if not salvage and capture.looks_cut_short:
        print("note: %s" % cut_short_note(path), file=sys.stderr, flush=True)
    with capture:
        try:
            serve(capture, port, open_browser)
        except (OSError, OverflowError) as e:
            reason = getattr(e, "strerror", None) or e
            raise ValueError("cannot listen on %s:%d: %s" % (HOST, port, reason)) from None
