"""Event columns, as read_events_arrow gives them, converted for each output.

The exports read typed pages (times, durations and `virtualized` typed,
the process values of an event whose process is unknown null) with the
display text NAME_text beside each typed column; the text outputs take
that text where they show the module's text. Text pages (typed=False)
still go through durations() and tristate(), which then read the texts.

Every conversion works on whole arrays (pyarrow compute, NumPy), never row by
row, except for the rare texts that hold control characters. Text columns may
come as dictionary arrays; a conversion of their texts then runs once per
distinct text.

Per value kind (see fields.py), what each output holds:

  kind       Parquet                 JSON lines            CSV / table
  timestamp  timestamp[ns, zone]     RFC 3339 text         the module's text
  duration   float64 seconds         number of seconds     number / the module's text
  bool_na    bool, null for n/a      true, false or null   true/false/empty; n/a
  (unknown)  null                    null                  empty cell
  detail     the module's JSON text  the object itself     the module's text
  stack      list<uint64>            ["0x...", ...]        0x...,0x...
  text_list  list<string>            ["...", ...]          ["...",...] / ... ...
"""

import json
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from .display import CONTROL_PATTERN, one_line
from .fields import kind_of

NS_PER_TICK = 100
# A piece of a line of text output: the same text in every row, or a text per row.
Part = Union[str, pa.Array]
# Seconds since 1970 that a nanosecond timestamp holds (int64 nanoseconds).
_NS_SECONDS = (1 << 63) // 10 ** 9 - 1


def value_kind(name: str) -> str:
    """The kind of a column's values; the timestamp apart from other texts."""
    return "timestamp" if name == "timestamp" else kind_of(name)


def plain(array: pa.Array) -> pa.Array:
    """A dictionary array as the array of its values; others as they are."""
    if pa.types.is_dictionary(array.type):
        return array.dictionary_decode()
    return array


def map_texts(array: pa.Array,
              convert: Callable[[pa.Array], pa.Array]) -> pa.Array:
    """convert(array of texts) applied to a text column, to its dictionary's
    texts only when it is a dictionary array; the result is plain."""
    if pa.types.is_dictionary(array.type):
        return pc.take(convert(array.dictionary), array.indices)
    return convert(array)


def zone_name(tz: int) -> str:
    """The time zone of a timestamp column for an offset in seconds east of UTC."""
    if tz == 0 or tz % 60:
        return "UTC"  # Arrow names fixed offsets in whole minutes only
    sign = "-" if tz < 0 else "+"
    return "%s%02d:%02d" % (sign, abs(tz) // 3600, abs(tz) % 3600 // 60)


def rfc3339_suffix(tz: int) -> str:
    if tz == 0:
        return "Z"
    sign = "-" if tz < 0 else "+"
    return "%s%02d:%02d" % (sign, abs(tz) // 3600, abs(tz) % 3600 // 60)


# -- single kinds -----------------------------------------------------------

def timestamps(texts: pa.Array, tz: int) -> pa.Array:
    """The module's local time texts (YYYY-MM-DDTHH:MM:SS.fffffff, in the zone
    `tz`) as nanosecond timestamps; null where a time lies outside what a
    nanosecond timestamp holds (1677 to 2262)."""
    texts = plain(texts)
    try:
        # Arrow's own parser, many times faster than taking the texts apart;
        # it refuses a page with a time it cannot hold, which then goes by parts.
        local = pc.cast(texts, pa.timestamp("ns")).cast(pa.int64())
        ns = pc.subtract_checked(local, tz * 10 ** 9)
    except pa.ArrowInvalid:
        return _timestamps_by_parts(texts, tz)
    return ns.cast(pa.timestamp("ns", tz=zone_name(tz)))


def _timestamps_by_parts(texts: pa.Array, tz: int) -> pa.Array:
    """timestamps() of a page that holds a time outside the nanosecond range:
    date and time, then the fraction, each read apart; null outside the range."""
    whole = pc.strptime(pc.utf8_slice_codeunits(texts, 0, 19), format="%Y-%m-%dT%H:%M:%S",
                        unit="s", error_is_null=True)
    seconds = pc.subtract(whole.cast(pa.int64()), tz)
    inside = pc.and_(pc.greater_equal(seconds, -_NS_SECONDS), pc.less_equal(seconds,
                                                                            _NS_SECONDS - 1))
    seconds = pc.if_else(inside, seconds, pa.scalar(None, pa.int64()))
    fraction = pc.utf8_slice_codeunits(texts, 20, 27)
    ticks = pc.cast(pc.if_else(pc.equal(fraction, ""), "0", fraction), pa.int64())
    ns = pc.add(pc.multiply(seconds, 10 ** 9), pc.multiply(ticks, NS_PER_TICK))
    return ns.cast(pa.timestamp("ns", tz=zone_name(tz)))


def durations(texts: pa.Array) -> pa.Array:
    """Seconds as float64; null for a pending event (no duration). A typed
    column is already that."""
    if pa.types.is_floating(texts.type):
        return texts
    texts = plain(texts)
    return pc.if_else(pc.equal(texts, ""), pa.scalar(None, pa.string()), texts).cast(
        pa.float64())


def tristate(texts: pa.Array) -> pa.Array:
    """"True"/"False" as booleans and any other text ("n/a") as null; a
    typed column is already that."""
    if pa.types.is_boolean(texts.type):
        return texts
    texts = plain(texts)
    known = pc.is_in(texts, pa.array(["True", "False"]))
    return pc.if_else(known, pc.equal(texts, "True"), pa.scalar(None, pa.bool_()))


def hex_digits(addresses: pa.Array) -> pa.Array:
    """uint64 values as lower-case hexadecimal digits without leading zeros
    ("0" for zero); the "0x" is added where the texts are joined."""
    values = np.asarray(addresses.to_numpy(zero_copy_only=False), dtype=np.uint64)
    count = len(values)
    # Sixteen digits per value in one call, then the leading zeros cut natively.
    digits = values.astype(">u8").tobytes().hex().encode("ascii")
    offsets = np.arange(0, 16 * count + 1, 16, dtype=np.int32)
    fixed = pa.StringArray.from_buffers(count, pa.py_buffer(offsets), pa.py_buffer(digits))
    trimmed = pc.ascii_ltrim(fixed, "0")
    if (values == 0).any():
        trimmed = pc.if_else(pc.equal(trimmed, ""), "0", trimmed)
    return trimmed


def hex_lists(stacks: pa.Array) -> pa.Array:
    """A list<uint64> column as a list<string> column of hexadecimal digits."""
    offsets = stacks.offsets
    start = offsets[0].as_py()
    return pa.ListArray.from_arrays(pc.subtract(offsets, start),
                                    hex_digits(pc.list_flatten(stacks)))


def stack_codes(stacks: pa.Array) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]:
    """(codes, firsts): for each row of a list<uint64> column without nulls, a
    number that is the same for equal stacks and differs otherwise, 0 to
    len(firsts) - 1 in order of appearance; firsts[code] is the first row
    with that stack. Each row's frames are hashed as one run of bytes."""
    offsets = list_offsets(stacks)
    values = stacks.values
    width = values.type.bit_width // 8
    bounds = (offsets + values.offset) * width
    frames = pa.Array.from_buffers(pa.large_binary(), len(stacks),
                                   [None, pa.py_buffer(bounds), values.buffers()[1]])
    return distinct_rows(frames)


def distinct_rows(values: pa.Array) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]:
    """(codes, firsts) of an array without nulls: codes[row] numbers the
    row's value, 0 to len(firsts) - 1 in order of appearance, and
    firsts[code] is the first row holding that value."""
    codes = integers(pc.dictionary_encode(values).indices)
    firsts = np.empty(int(codes.max()) + 1 if len(codes) else 0, dtype=np.int64)
    firsts[codes[::-1]] = np.arange(len(codes) - 1, -1, -1)  # the last write wins
    return codes, firsts


def per_stack(stacks: pa.Array, convert: Callable[[pa.Array], pa.Array]) -> pa.Array:
    """convert(stacks), computed once per distinct stack of the column when
    stacks repeat (events of one code path share their stack): most pages
    hold a few hundred distinct stacks in ten thousand events."""
    if stacks.null_count or stacks.values.null_count or len(stacks) < 2:
        return convert(stacks)  # the bytes of a null would be compared
    codes, firsts = stack_codes(stacks)
    if 2 * len(firsts) > len(stacks):
        return convert(stacks)
    return pc.take(convert(stacks.take(pa.array(firsts))), pa.array(codes))


def integers(array: pa.Array) -> npt.NDArray[Any]:
    """The values of an integer array without nulls, as NumPy, without a copy."""
    width = array.type.bit_width // 8
    dtype = np.dtype("%s%d" % ("i" if pa.types.is_signed_integer(array.type) else "u", width))
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=len(array),
                         offset=width * array.offset)


def list_offsets(lists: pa.Array) -> npt.NDArray[np.int64]:
    """The offsets of a list array's rows (len + 1 of them) into its values, as int64."""
    width = np.int64 if pa.types.is_large_list(lists.type) else np.int32
    return np.frombuffer(lists.buffers()[1], dtype=width, count=len(lists) + 1,
                         offset=np.dtype(width).itemsize * lists.offset).astype(np.int64)


def joined_hex(stacks: pa.Array, before: str, separator: str, after: str,
               empty: str) -> pa.Array:
    """Each stack as one text: before + 0x... + separator + 0x... + after,
    or `empty` for a stack without frames."""
    def convert(stacks: pa.Array) -> pa.Array:
        joined = pc.binary_join(hex_lists(stacks), separator + "0x")
        return _wrapped(stacks, joined, before + "0x", after, empty)
    return per_stack(stacks, convert)


def joined_texts(lists: pa.Array, before: str, separator: str, after: str, empty: str,
                 convert: Callable[[pa.Array], pa.Array]) -> pa.Array:
    """Each list of texts as one text: before + convert(item) joined by
    separator + after, or `empty` for an empty list."""
    items = _converted_items(lists, convert)
    return _wrapped(lists, pc.binary_join(items, separator), before, after, empty)


def _has_empty_list(lists: pa.Array) -> bool:
    return len(lists) > 0 and not pc.min(pc.list_value_length(lists)).as_py()


def _wrapped(lists: pa.Array, joined: pa.Array, before: str, after: str,
             empty: str) -> pa.Array:
    """before + joined + after for each list of a list column (`joined` is
    empty for an empty list), `empty` for an empty list: one pass."""
    if _has_empty_list(lists):
        nonempty = pc.greater(pc.list_value_length(lists), 0)
        return pc.binary_join_element_wise(pc.if_else(nonempty, before, empty), joined,
                                           pc.if_else(nonempty, after, ""), "")
    if before or after:
        return pc.binary_join_element_wise(before, joined, after, "")
    return joined


def _converted_items(lists: pa.Array, convert: Callable[[pa.Array], pa.Array]) -> pa.Array:
    """A list<string> column with convert(texts) applied to its items (the
    column itself when convert changes nothing)."""
    flat = pc.list_flatten(lists)
    converted = convert(flat)
    if converted is flat and not lists.offset and not lists.null_count:
        return lists
    offsets = lists.offsets
    return pa.ListArray.from_arrays(pc.subtract(offsets, offsets[0].as_py()), converted)


def json_string_lists(lists: pa.Array) -> pa.Array:
    """Each list of texts as a JSON array of strings."""
    return joined_texts(lists, '["', '","', '"]', "[]", json_escaped)


def _with_controls_escaped(texts: pa.Array, pattern: str,
                           escape: Callable[[str], str]) -> pa.Array:
    """Texts with escape(text) applied where `pattern` finds a character;
    the search runs natively, the rare escapes in Python."""
    texts = plain(texts)
    found = pc.match_substring_regex(texts, pattern)
    if not pc.any(found).as_py():
        return texts
    values = texts.to_pylist()
    for i in np.flatnonzero(found.to_numpy(zero_copy_only=False)):
        values[i] = escape(values[i])
    return pa.array(values, pa.string())


def _text_bounds(texts: pa.Array) -> npt.NDArray[np.signedinteger[Any]]:
    """The offsets of a string array's texts (len + 1 of them) in its data buffer."""
    # utf8 has int32 offsets, large_utf8 (a column past 2 GiB) int64 ones.
    width = np.int64 if pa.types.is_large_string(texts.type) else np.int32
    return np.frombuffer(texts.buffers()[1], dtype=width, count=len(texts) + 1,
                         offset=np.dtype(width).itemsize * texts.offset)


def text_data(texts: pa.Array) -> npt.NDArray[np.uint8]:
    """The bytes of a string array's texts, one after the other; no copy."""
    data = texts.buffers()[2]
    if data is None or not len(texts):
        return np.empty(0, dtype=np.uint8)
    bounds = _text_bounds(texts)
    start, end = int(bounds[0]), int(bounds[-1])
    return np.frombuffer(data, dtype=np.uint8, count=end - start, offset=start)


def text_bytes(texts: pa.Array) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8]]:
    """(offsets, bytes) of a string array: text i is bytes[offsets[i]:offsets[i+1]],
    offsets from 0; no copy of the bytes."""
    if not len(texts):
        return np.zeros(1, dtype=np.int64), np.empty(0, dtype=np.uint8)
    bounds = _text_bounds(texts).astype(np.int64)
    return bounds - bounds[0], text_data(texts)


def json_escaped(texts: pa.Array) -> pa.Array:
    """Texts as the inside of JSON string literals (without the quotes). A
    look at the bytes tells which escapes a page needs; most need none."""
    def convert(values: pa.Array, dedupe: bool = True) -> pa.Array:
        data = text_data(values)
        if not len(data):
            return values
        raw = data.tobytes()  # searched by memchr, faster than comparisons of every byte
        quoted = [char for char in ("\\", '"') if char.encode() in raw]
        controls = data.min() < 0x20
        if not quoted and not controls:
            return values
        repeated = _repeated(values) if dedupe else None
        if repeated is not None:
            return pc.take(convert(repeated.dictionary, False), repeated.indices)
        escaped = values
        for char in quoted:
            escaped = pc.replace_substring(escaped, char, "\\" + char)
        if not controls:
            return escaped
        # The rare texts with control characters, escaped in Python.
        offsets, _ = text_bytes(values)
        found = np.unique(np.searchsorted(offsets, np.flatnonzero(data < 0x20),
                                          side="right") - 1)
        out = escaped.to_pylist()
        originals = values.to_pylist()
        for i in found:
            out[i] = json.dumps(originals[i], ensure_ascii=False)[1:-1]
        return pa.array(out, pa.string())
    return map_texts(texts, convert)


def json_strings(texts: pa.Array) -> pa.Array:
    """Texts as JSON string literals."""
    return pc.binary_join_element_wise('"', json_escaped(texts), '"', "")


def table_texts(texts: pa.Array) -> pa.Array:
    """Texts on one line: C0 and C1 control characters (and DEL) as \\u00XX,
    everything else, backslashes included, as it is."""
    return map_texts(texts, lambda values: _with_controls_escaped(
        values, CONTROL_PATTERN, one_line))


# -- whole outputs ----------------------------------------------------------

def parquet_column(name: str, array: pa.Array, tz: int) -> pa.Array:
    kind = value_kind(name)
    if kind == "timestamp":
        return array if pa.types.is_timestamp(array.type) else timestamps(array, tz)
    if kind == "duration":
        return durations(array)
    if kind == "bool_na":
        return tristate(array)
    return array


def parquet_statistics(schema: pa.Schema) -> List[str]:
    """The columns whose minimum and maximum a Parquet file keeps: all but
    lists. A stack's frames differ from row to row, so that theirs would
    select nothing, and they cost a tenth of the export."""
    return [f.name for f in schema
            if not (pa.types.is_list(f.type) or pa.types.is_large_list(f.type))]


def parquet_batch(batch: pa.RecordBatch, columns: Sequence[str],
                  tz: int) -> pa.RecordBatch:
    """The typed columns of a Parquet export; dictionary columns stay dictionary."""
    return pa.RecordBatch.from_arrays(
        [parquet_column(c, batch.column(c), tz) for c in columns], names=list(columns))


def csv_column(name: str, array: pa.Array) -> pa.Array:
    kind = value_kind(name)
    if kind == "duration":
        return durations(array)
    if kind == "bool_na":
        return tristate(array)
    if kind == "stack":
        return joined_hex(array, "", ",", "", "")
    if kind == "text_list":
        return json_string_lists(array)
    return plain(array)


def csv_batch(batch: pa.RecordBatch, columns: Sequence[str]) -> pa.RecordBatch:
    return pa.RecordBatch.from_arrays(
        [csv_column(c, shown(batch, c, _CSV_TEXTS)) for c in columns], names=list(columns))


def csv_parts(name: str, array: pa.Array) -> List[Part]:
    """The CSV cell of each value of a column, as parts joined row by row (see
    json_parts): texts quoted, their quotes doubled, numbers and true/false
    bare, an empty cell for a missing value."""
    kind = value_kind(name)
    if kind == "text_list" and len(array) and not array.null_count:
        # The cell of a JSON array of texts, built from the items.
        joined = pc.binary_join(_converted_items(array, _csv_json_escaped), '"",""')
        if not _has_empty_list(array):
            return ['"[""', joined, '""]"']
        nonempty = pc.greater(pc.list_value_length(array), 0)
        quotes = pc.if_else(nonempty, '""', "")
        return ['"[', quotes, joined, quotes, ']"']
    cells = csv_column(name, array)
    if not pa.types.is_string(cells.type) and not pa.types.is_large_string(cells.type):
        return [_filled(cells.cast(pa.string()), "")]
    if kind not in ("stack", "text_list"):  # stack texts hold no quote
        cells = csv_quotes_doubled(cells)
    if cells.null_count:
        return [pc.binary_join_element_wise('"', cells, '"', "").fill_null("")]
    return ['"', cells, '"']


def _csv_json_escaped(texts: pa.Array) -> pa.Array:
    """Texts as JSON escapes them, then as a quoted CSV cell holds them."""
    escaped = json_escaped(texts)
    # Texts that JSON leaves alone hold no quote.
    return escaped if escaped is texts else csv_quotes_doubled(escaped)


def csv_quotes_doubled(texts: pa.Array) -> pa.Array:
    """Texts with each double quote written twice, as inside a quoted CSV cell."""
    def convert(values: pa.Array) -> pa.Array:
        if b'"' not in text_data(values).tobytes():  # memchr: faster than a replacement
            return values
        repeated = _repeated(values)
        if repeated is not None:
            return pc.take(pc.replace_substring(repeated.dictionary, '"', '""'),
                           repeated.indices)
        return pc.replace_substring(values, '"', '""')
    return map_texts(texts, convert)


def _repeated(texts: pa.Array) -> Optional[pa.DictionaryArray]:
    """A plain text column as a dictionary array when at most half of its texts
    differ (paths and details repeat within a page), so that a conversion runs
    once per distinct text; None otherwise."""
    if len(texts) < 2 or pa.types.is_dictionary(texts.type):
        return None
    encoded = pc.dictionary_encode(texts)
    return encoded if 2 * len(encoded.dictionary) <= len(texts) else None


# The kinds whose CSV cell is the module's text, taken from NAME_text.
_CSV_TEXTS = ("timestamp",)


def csv_lines(batch: pa.RecordBatch, columns: Sequence[str]) -> pa.Array:
    """One CSV row per event, each ended by a line break."""
    return _lines(batch, columns, "", "\n", lambda name, i: "," if i else "",
                  lambda name, array: csv_parts(name, array), _CSV_TEXTS)


def json_parts(name: str, array: pa.Array, tz: int) -> List[Part]:
    """The JSON text of each value of a column, as parts joined row by row:
    texts (the same in every row) and arrays (a text per row). The quotes of
    strings are left to texts, which saves a pass over every text column."""
    kind = value_kind(name)
    if kind == "timestamp":
        return ['"', plain(array), rfc3339_suffix(tz) + '"']
    if kind == "text" and not array.null_count:
        return ['"', json_escaped(array), '"']
    if kind in ("stack", "text_list") and len(array) and not array.null_count:
        # The brackets and the outer quotes are parts of their own.
        if kind == "stack":
            first = '"0x'
            joined = per_stack(array, lambda stacks: pc.binary_join(hex_lists(stacks),
                                                                    '","0x'))
        else:
            first = '"'
            joined = pc.binary_join(_converted_items(array, json_escaped), '","')
        if not _has_empty_list(array):
            return ["[" + first, joined, '"]']
        nonempty = pc.greater(pc.list_value_length(array), 0)
        return ["[", pc.if_else(nonempty, first, ""), joined, pc.if_else(nonempty, '"', ""),
                "]"]
    return [_filled(json_column(name, array, tz), "null")]


def _filled(texts: pa.Array, text: str) -> pa.Array:
    """`text` in place of nulls (fill_null copies even a column without one)."""
    return texts.fill_null(text) if texts.null_count else texts


def json_column(name: str, array: pa.Array, tz: int) -> pa.Array:
    """JSON text of each value of a column."""
    kind = value_kind(name)
    if kind == "timestamp":
        return pc.binary_join_element_wise('"', plain(array), rfc3339_suffix(tz) + '"', "")
    if kind == "duration":
        array = plain(array)
        return pc.if_else(pc.equal(array, ""), "null", array)
    if kind == "bool_na":
        return tristate(array).cast(pa.string()).fill_null("null")
    if kind in ("int", "bool"):
        return array.cast(pa.string())
    if kind == "stack":
        return joined_hex(array, '["', '","', '"]', "[]")
    if kind == "text_list":
        return json_string_lists(array)
    if kind == "detail":
        # The module's object text as it is; any other text as a JSON string.
        array = plain(array)
        is_object = pc.and_(pc.starts_with(array, "{"), pc.ends_with(array, "}"))
        if pc.all(is_object).as_py() is not False:
            return array
        return pc.if_else(is_object, array, json_strings(array))
    return json_strings(array)


def json_lines(batch: pa.RecordBatch, columns: Sequence[str], tz: int) -> pa.Array:
    """One JSON object text per event, each ended by a line break."""
    return _lines(batch, columns, "{", "}\n",
                  lambda name, i: ("," if i else "") + json.dumps(name) + ":",
                  lambda name, array: json_parts(name, array, tz), ("timestamp", "duration"))


def shown(batch: pa.RecordBatch, name: str, kinds: Sequence[str]) -> pa.Array:
    """The column `name`, or the display text NAME_text beside it when the
    column's kind is one of `kinds` and the batch holds that text."""
    text = name + TEXT_SUFFIX
    if value_kind(name) in kinds and text in batch.schema.names:
        return batch.column(text)
    return batch.column(name)


def _lines(batch: pa.RecordBatch, columns: Sequence[str], start: str, end: str,
           before: Callable[[str, int], str],
           cell: Callable[[str, pa.Array], List[Part]], texts: Sequence[str] = ()) -> pa.Array:
    """One text per row: start, then for the i-th column before(name, i)
    and the parts of its cell (cell(name, array), the array NAME_text for
    the kinds `texts` where the batch has it, see shown), then end. The
    columns around process_index whose values follow from it are made once
    per process of the page, as one piece of the line."""
    if not columns:
        return pa.array([start + end] * batch.num_rows, pa.string())
    run = process_run(batch, columns)
    parts: List[Part] = [start]
    i = 0
    while i < len(columns):
        if run and i == run[0]:
            first, last, codes, firsts = run
            rows = batch.select(columns[first:last]).take(pa.array(firsts))
            piece: List[Part] = []
            for j in range(first, last):
                _add_parts(piece, [before(columns[j], j)])
                _add_parts(piece, cell(columns[j], rows.column(columns[j])))
            parts.append(pc.take(pc.binary_join_element_wise(*piece, ""), pa.array(codes)))
            i = last
            continue
        _add_parts(parts, [before(columns[i], i)])
        _add_parts(parts, cell(columns[i], shown(batch, columns[i], texts)))
        i += 1
    _add_parts(parts, [end])
    return pc.binary_join_element_wise(*parts, "")


def _add_parts(parts: List[Part], more: Sequence[Part]) -> None:
    """parts + more, texts next to each other as one text."""
    for part in more:
        if isinstance(part, str) and parts and isinstance(parts[-1], str):
            parts[-1] += part
        else:
            parts.append(part)


# Kinds of the process columns, which one process's events share.
_PROCESS_KINDS = ("int", "bool", "text", "bool_na")


def process_run(batch: pa.RecordBatch, columns: Sequence[str]
                ) -> Optional[Tuple[int, int, npt.NDArray[np.int64], npt.NDArray[np.int64]]]:
    """(start, end, codes, firsts): columns[start:end], at least two of them,
    are process_index and its neighbours whose values are the same in every
    row of one process (checked in this page); codes[row] numbers the row's
    process, firsts[code] is its first row. None without such columns."""
    if "process_index" not in columns or batch.num_rows < 2:
        return None
    keys = batch.column("process_index")
    if keys.null_count:
        return None
    rows, firsts = distinct_rows(keys)
    codes = rows.astype(np.int64)
    if 2 * len(firsts) > len(codes):
        return None
    start = end = columns.index("process_index")
    end += 1
    while start and _follows(batch, columns[start - 1], codes, firsts):
        start -= 1
    while end < len(columns) and _follows(batch, columns[end], codes, firsts):
        end += 1
    return (start, end, codes, firsts) if end - start > 1 else None


def _follows(batch: pa.RecordBatch, name: str, codes: npt.NDArray[np.int64],
             firsts: npt.NDArray[np.int64]) -> bool:
    """Whether every row of column `name` holds the value of its process's first row."""
    if value_kind(name) not in _PROCESS_KINDS:
        return False
    array = batch.column(name)
    if pa.types.is_dictionary(array.type):
        if array.null_count:
            return False
        values = integers(array.indices)
    elif pa.types.is_integer(array.type) or pa.types.is_boolean(array.type):
        if array.null_count:
            return False
        values = array.to_numpy(zero_copy_only=False)
    else:
        # A few rows first: a column that differs within a process mostly
        # shows it there, before the whole column is compared.
        some = np.arange(0, len(codes), max(1, len(codes) // 64))
        if not array.take(pa.array(some)).equals(array.take(pa.array(firsts[codes[some]]))):
            return False
        return bool(array.take(pa.array(firsts[codes])).equals(array))
    return bool(np.array_equal(values[firsts][codes], values))


def table_column(name: str, array: pa.Array) -> List[str]:
    """Display text of each value of a column, as a Python list."""
    kind = value_kind(name)
    if kind in ("int",):
        return ["" if v is None else str(v) for v in array.to_pylist()]
    if kind == "bool":
        return ["" if v is None else "true" if v else "false" for v in array.to_pylist()]
    if kind == "bool_na":
        texts = tristate(array).cast(pa.string()).fill_null("n/a")
    elif kind == "stack":
        texts = _with_rest(array, joined_hex(shown_items(array), "", ",", "", ""), ",")
    elif kind == "text_list":
        texts = _with_rest(array, joined_texts(shown_items(array), "", " ", "", "",
                                               table_texts), " ")
    else:
        texts = table_texts(array)
    cells: List[str] = _filled(texts, "").to_pylist()
    return cells


_TABLE_TEXTS = ("timestamp", "duration")


def table_cells(batch: pa.RecordBatch, name: str) -> List[str]:
    """table_column of the batch's column `name`: the module's text of
    times and durations where NAME_text is beside them; `virtualized` n/a
    when not applicable and empty when its process is unknown (null, and
    its text not n/a)."""
    column = shown(batch, name, _TABLE_TEXTS)
    text = name + TEXT_SUFFIX
    if value_kind(name) == "bool_na" and text in batch.schema.names and column.null_count:
        cells = tristate(column).cast(pa.string())
        na = pc.if_else(pc.equal(batch.column(text), "n/a"), "n/a", "")
        cells = pc.if_else(pc.is_null(cells), na, cells)
        texts: List[str] = cells.to_pylist()
        return texts
    return table_column(name, column)


# A display text shows at most this many items of a list (a stack's frames);
# "(N more)" counts the rest.
MAX_SHOWN_ITEMS = 64


def shown_items(lists: pa.Array, limit: int = MAX_SHOWN_ITEMS) -> pa.Array:
    """A list column with at most `limit` items in each list."""
    if not len(lists) or int(pc.max(pc.list_value_length(lists)).as_py() or 0) <= limit:
        return lists
    return pc.list_slice(lists, 0, limit)


def _with_rest(lists: pa.Array, texts: pa.Array, separator: str,
               limit: int = MAX_SHOWN_ITEMS) -> pa.Array:
    """Each text of a list cut by shown_items, followed by "(N more)"."""
    rest = pc.subtract(pc.list_value_length(lists).fill_null(0), limit)
    if not len(lists) or int(pc.max(rest).as_py()) <= 0:
        return texts
    more = pc.if_else(pc.greater(rest, 0),
                      pc.binary_join_element_wise(separator + "(", rest.cast(pa.string()),
                                                  " more)", ""), "")
    return pc.binary_join_element_wise(texts, more, "")


def string_data(texts: pa.Array) -> memoryview:
    """The bytes of a string array's texts, one after the other."""
    return text_data(texts).data


# -- the Python API's columns -----------------------------------------------

# A column of these kinds is typed in the API (as in Parquet); NAME_text
# beside it holds the module's display text of the same values.
TEXT_SUFFIX = "_text"
_TEXTS_BESIDE = ("timestamp", "duration", "bool_na")


def text_column_names(names: Sequence[str]) -> List[str]:
    """The names of the display-text columns that may stand beside the typed
    columns among `names`: timestamp_text, duration_text, virtualized_text."""
    return [n + TEXT_SUFFIX for n in names if value_kind(n) in _TEXTS_BESIDE]



# -- byte budget --------------------------------------------------------------

# The bytes of converted text that one page of output holds at most (about):
# a dictionary column's long texts (a process's command line) are written
# once per row, so that rows of a few processes can weigh megabytes each.
PAGE_BYTES = 8 << 20
# What a cell of a fixed-width value, a list item and a row cost besides texts.
_CELL_BYTES = 24
_ITEM_BYTES = 24


def _text_sizes(texts: pa.Array) -> npt.NDArray[np.int64]:
    """The byte length of each value of a string or binary array (0 for null)."""
    if len(texts) == 0:
        return np.zeros(0, np.int64)
    if pa.types.is_large_string(texts.type) or pa.types.is_large_binary(texts.type):
        width: Any = np.int64
    else:
        width = np.int32
    bounds = np.frombuffer(texts.buffers()[1], dtype=width, count=len(texts) + 1,
                           offset=np.dtype(width).itemsize * texts.offset).astype(np.int64)
    return np.diff(bounds)


def value_sizes(array: pa.Array, items: Optional[int] = None) -> npt.NDArray[np.int64]:
    """About how many bytes each row's value takes once written as text:
    the bytes of its texts (a dictionary value's for each row that holds
    it, a list's items summed, only its first `items` when given), or a
    fixed cost per value."""
    rows = len(array)
    if pa.types.is_dictionary(array.type):
        sizes = value_sizes(array.dictionary)
        if not rows or not len(sizes):
            return np.full(rows, _CELL_BYTES, np.int64)
        indices = array.indices.fill_null(0)
        return sizes[integers(indices).astype(np.int64)] + _CELL_BYTES
    if (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)
            or pa.types.is_binary(array.type) or pa.types.is_large_binary(array.type)):
        return _text_sizes(array) + _CELL_BYTES
    if pa.types.is_list(array.type) or pa.types.is_large_list(array.type):
        offsets = list_offsets(array)
        item = np.concatenate([[0], np.cumsum(value_sizes(array.values))]).astype(np.int64)
        if len(item) <= offsets[-1]:  # values sliced shorter than the offsets reach
            return np.full(rows, _CELL_BYTES, np.int64)
        ends = offsets[1:] if items is None else np.minimum(offsets[1:], offsets[:-1] + items)
        return item[ends] - item[offsets[:-1]] + _CELL_BYTES
    return np.full(rows, _CELL_BYTES, np.int64)


def row_sizes(batch: pa.RecordBatch, columns: Sequence[str],
              items: Optional[int] = None) -> npt.NDArray[np.int64]:
    """About how many bytes each row of `columns` takes once written (with
    at most `items` items of each list, when given: display texts)."""
    total = np.full(batch.num_rows, _CELL_BYTES, np.int64)
    for name in columns:
        total += value_sizes(batch.column(name), items)
    return total


def row_counts(sizes: npt.NDArray[np.int64], budget: int) -> List[int]:
    """How many rows each page holds when each page's rows weigh at most
    `budget` bytes together (a page holds at least one row)."""
    counts: List[int] = []
    ends = np.cumsum(sizes)
    start, before = 0, 0
    while start < len(sizes):
        end = max(start + 1, int(np.searchsorted(ends, before + budget, side="right")))
        counts.append(end - start)
        before = int(ends[end - 1])
        start = end
    return counts


def budget_pages(batch: pa.RecordBatch, columns: Sequence[str], budget: int = PAGE_BYTES,
                 items: Optional[int] = None) -> List[pa.RecordBatch]:
    """The batch cut into pages whose written rows weigh about `budget`
    bytes at most (the batch itself when it fits; it is never cut for
    fewer rows than one). `items`: as for row_sizes."""
    if batch.num_rows < 2:
        return [batch]
    sizes = row_sizes(batch, columns, items)
    if int(sizes.sum()) <= budget:
        return [batch]
    pages, start = [], 0
    for count in row_counts(sizes, budget):
        pages.append(batch.slice(start, count))
        start += count
    return pages


def in_zone(table: Union[pa.Table, pa.RecordBatch], zone: Optional[str]
            ) -> Union[pa.Table, pa.RecordBatch]:
    """A Table or RecordBatch with its timestamp columns in `zone` (the same
    instants; only the type's zone changes)."""
    fields = table.schema
    if zone is None or not any(pa.types.is_timestamp(f.type) and f.type.tz != zone
                               for f in fields):
        return table
    columns = [column.cast(pa.timestamp(f.type.unit, tz=zone))
               if pa.types.is_timestamp(f.type) else column
               for f, column in zip(fields, table.columns)]
    result: Union[pa.Table, pa.RecordBatch] = type(table).from_arrays(columns, names=fields.names)
    return result
