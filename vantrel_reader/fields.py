"""Event columns: canonical names, accepted spellings and value kinds.

The native reader resolves column names the same way (blanks trimmed, ASCII
letters folded, aliases mapped to one canonical name); the command line
resolves them itself so that it can check `--columns` before touching any
event and give each export column a fixed type.
"""

# Value kinds, as read_events_batch returns them:
#   "int"      Python int
#   "text"     str
#   "bool"     True / False
#   "bool_na"  True / False, or the text "n/a" when the stored value is neither
#   "duration" seconds as "%.7f" text, "" for a pending result
#   "detail"   dict (str keys; str or int values)
#   "stack"    list of unsigned 64-bit ints
FIELDS = {
    "event_index": ("int", ()),
    "event_class": ("text", ("event class", "eventclass")),
    "operation": ("text", ()),
    "duration": ("duration", ()),
    "timestamp": ("text", ("date_filetime", "date", "time", "datetime", "date and time",
                           "date_and_time")),
    "result": ("text", ()),
    "tid": ("int", ("thread_id", "thread id")),
    "process_index": ("int", ()),
    "process_name": ("text", ("processname", "process name")),
    "pid": ("int", ("process_id",)),
    "parent_pid": ("int", ("parent pid", "parentpid")),
    "image_path": ("text", ("imagepath", "image path")),
    "command_line": ("text", ("commandline", "command line")),
    "user": ("text", ()),
    "company": ("text", ()),
    "version": ("text", ()),
    "description": ("text", ()),
    "integrity": ("text", ()),
    "session": ("int", ()),
    "authentication_id": ("text", ("authenticationid", "authentication id")),
    "virtualized": ("bool_na", ()),
    "is_64_bit": ("bool", ("is_process_64bit", "architecture")),
    "path": ("text", ()),
    "category": ("text", ()),
    "detail": ("detail", ("details",)),
    "stacktrace": ("stack", ("stack trace",)),
}

DEFAULT_COLUMNS = ["event_index", "timestamp", "process_name", "pid", "operation", "path",
                   "result", "detail"]

_ALIASES = {}
for _name, (_kind, _extra) in FIELDS.items():
    _ALIASES[_name] = _name
    for _alias in _extra:
        _ALIASES[_alias] = _name

_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def canonical_name(name):
    """The canonical column name for an accepted spelling, or None.

    Only ASCII letters fold and only space, tab, CR and LF are trimmed, as in
    the native lookup: str.lower() would also fold e.g. the Kelvin sign to k.
    """
    return _ALIASES.get(name.strip(" \t\r\n").translate(_ASCII_LOWER))


def kind_of(name):
    return FIELDS[name][0]


def parse_columns(text):
    """Canonical names of a comma-separated column list, in order, each once.

    "all" stands for every column. Raises ValueError for an unknown name with
    the native reader's message."""
    columns = []
    for item in text.split(","):
        if not item.strip():
            continue
        if item.strip().lower() == "all":
            names = list(FIELDS)
        else:
            name = canonical_name(item)
            if name is None:
                raise ValueError("Unknown field: '%s'" % item.strip())
            names = [name]
        for name in names:
            if name not in columns:
                columns.append(name)
    if not columns:
        raise ValueError("no column named")
    return columns
