"""Event columns: canonical names, accepted spellings and value kinds.

The table comes from the native reader (`_pml_core.fields()`), loaded on
first use. Names resolve as the native lookup resolves them (blanks trimmed,
ASCII letters folded, aliases mapped to one canonical name); the command line
resolves them itself so that it can check `--columns` before touching any
event and give each export column a fixed type.

Value kinds, as read_events_batch returns them:
  "int"      Python int
  "text"     str
  "bool"     True / False
  "bool_na"  True / False, or the text "n/a" when the stored value is neither
  "duration" seconds as "%.7f" text, "" for a pending result
  "detail"   dict (str keys; str or int values)
  "stack"    list of unsigned 64-bit ints
  "text_list" list of str

FIELDS maps each canonical name, in column order, to (kind, aliases).
"""

import functools
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

FieldTable = Dict[str, Tuple[str, Tuple[str, ...]]]

DEFAULT_COLUMNS = ["event_index", "timestamp", "process_name", "pid", "operation", "path",
                   "result", "detail"]

# Not a column of the reader: the file each row comes from, when the command
# line reads several captures at once.
CAPTURE = "capture"

_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


@functools.lru_cache(maxsize=None)
def _load() -> Tuple[FieldTable, Dict[str, str]]:
    """(FIELDS, spelling -> canonical name), built once from the native table.

    The native module is imported here, on first use, so that importing this
    module (and so the command line) does not need it."""
    import _pml_core

    fields: FieldTable = {f["name"]: (f["type"], tuple(f["aliases"])) for f in _pml_core.fields()}
    spellings: Dict[str, str] = {}
    for name, (_, aliases) in fields.items():
        spellings[name] = name
        for alias in aliases:
            spellings[alias] = name
    return fields, spellings


def __getattr__(name: str) -> Any:
    if name == "FIELDS":
        return _load()[0]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def canonical_name(name: str) -> Optional[str]:
    """The canonical column name for an accepted spelling, or None.

    Only ASCII letters fold and only space, tab, CR and LF are trimmed, as in
    the native lookup: str.lower() would also fold e.g. the Kelvin sign to k.
    """
    return _load()[1].get(name.strip(" \t\r\n").translate(_ASCII_LOWER))


def names() -> List[str]:
    """Every canonical field name, in column order."""
    return list(_load()[0])


def kind_of(name: str) -> str:
    """The value kind of a canonical field name (see above)."""
    if name == CAPTURE:
        return "text"
    return _load()[0][name][0]


def parse_columns(text: str) -> List[str]:
    """Canonical names of a comma-separated column list, in order, each once.

    "all" stands for every column of the reader; "capture" names the capture
    file of each row. Raises ValueError for an unknown name with
    the native reader's message."""
    def resolve(item: str) -> Optional[str]:
        return CAPTURE if item.strip().lower() == CAPTURE else canonical_name(item)
    return column_list(text.split(","), resolve, names() + [CAPTURE])


def column_list(items: Iterable[str],
                resolve: Callable[[str], Optional[str]] = canonical_name,
                accepted: Optional[List[str]] = None) -> List[str]:
    """The column names of `items`, in order, each once; blank items are
    skipped and "all" stands for every field. `resolve` gives the name of
    an item or None; ValueError for an unknown one, naming the `accepted`
    names (default every field), and for a list without any name."""
    columns: List[str] = []
    for item in items:
        if not item.strip():
            continue
        if item.strip().lower() == "all":
            found = names()
        else:
            name = resolve(item)
            if name is None:
                raise ValueError("Unknown field: '%s' (fields: %s)"
                                 % (item.strip(), ", ".join(accepted or names())))
            found = [name]
        for name in found:
            if name not in columns:
                columns.append(name)
    if not columns:
        raise ValueError("no column named")
    return columns
