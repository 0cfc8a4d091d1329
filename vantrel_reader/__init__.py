"""Command line and exports on top of the native capture reader `_pml_core`.

Run `vantrel-reader --help` (or `python -m vantrel_reader --help`).
"""

from ._version import __version__

__all__ = ["__version__"]
