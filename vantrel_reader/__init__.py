"""Command line and exports on top of the native capture reader `_pml_core`.

Run `vantrel-reader --help` (or `python -m vantrel_reader --help`).
"""

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    __version__ = _version("vantrel-reader-core")
except PackageNotFoundError:  # running from a source tree that is not installed
    __version__ = "0+unknown"
