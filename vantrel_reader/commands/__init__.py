"""Commands of the vantrel-reader command line that have a module of their own."""

from typing import TYPE_CHECKING, Tuple

if TYPE_CHECKING:
    from ..capture import Capture
    from ..events import Events

# One capture a command reads, as the command line opens it: its name, the
# capture and its selected events.
Source = Tuple[str, "Capture", "Events"]
