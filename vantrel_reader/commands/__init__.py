"""Commands of the vantrel-reader command line that have a module of their own."""

from typing import TYPE_CHECKING, Sequence, Tuple, Union

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt
    from _pml_core import VantrelReaderCore

# One capture a command reads, as the command line opens it: its name, its
# reader and the indices of its selected events.
Source = Tuple[str, "VantrelReaderCore", Union[Sequence[int], "npt.NDArray[np.int64]"]]
