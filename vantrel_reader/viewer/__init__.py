"""The browser viewer: `vantrel-reader view CAPTURE`.

A small ASGI application (Starlette, served by uvicorn on 127.0.0.1) on top of
the Python API, and a page of hand-written HTML, JavaScript and CSS shipped
beside it in `static/`. Needs the `[viewer]` extra; importing vantrel_reader
alone never imports it.
"""
