"""Serving the viewer: `vantrel-reader view CAPTURE [--port N] [--no-browser]`."""

import socket
import sys
import threading
import webbrowser
from typing import TextIO, Tuple

import uvicorn

from ..capture import Capture
from ..timezones import TzSpec

from .app import create_app
from .guard import new_token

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


def make_server(capture: Capture, sock: socket.socket) -> Tuple[uvicorn.Server, str]:
    """(uvicorn.Server, address) of the viewer of `capture` on `sock`."""
    port: int = sock.getsockname()[1]
    token = new_token()
    config = uvicorn.Config(create_app(capture, token, port, warm=True), log_level="warning",
                            access_log=False, lifespan="off")
    return uvicorn.Server(config), address(port, token)


def serve(capture: Capture, port: int = 0, open_browser: bool = True,
          out: TextIO = sys.stdout) -> None:
    """Serves the viewer of an open capture until interrupted."""
    sock = listening_socket(port)
    server, url = make_server(capture, sock)
    print("Viewing %s at %s" % (capture.path, url), file=out)
    print("Press Ctrl+C to stop.", file=out, flush=True)
    if open_browser:
        def start_browser() -> None:
            if not webbrowser.open(url):
                print("No browser could be started: open the address above.", file=out,
                      flush=True)
        threading.Thread(target=start_browser, daemon=True).start()
    try:
        server.run(sockets=[sock])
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
    with capture:
        try:
            serve(capture, port, open_browser)
        except (OSError, OverflowError) as e:
            reason = getattr(e, "strerror", None) or e
            raise ValueError("cannot listen on %s:%d: %s" % (HOST, port, reason)) from None
