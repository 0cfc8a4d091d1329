"""Event counts by the values of one or more columns, with pyarrow compute.

Counted page by page (a group-by per record batch, then the sums of the
partial counts), so that counting never holds more than one page of events.
"""

from __future__ import annotations

from typing import Iterable, List, Sequence

import pyarrow as pa

from .columns import plain

COUNT = "count"


def group_counts(batches: Iterable[pa.RecordBatch], by: Sequence[str]) -> pa.Table:
    """A Table of the columns `by` and `count`: how many rows of `batches`
    hold each combination of values, the most frequent first (ties in the
    order of the values). Dictionary columns count by their texts."""
    keys = list(by)
    if not keys:
        raise ValueError("count by at least one column")
    if COUNT in keys:
        raise ValueError("a column named '%s' cannot be counted by" % COUNT)
    partial: List[pa.Table] = []
    for batch in batches:
        table = pa.table([plain(batch.column(k)) for k in keys], names=keys)
        partial.append(table.group_by(keys, use_threads=False).aggregate(
            [([], "count_all")]))
    if partial:
        merged = pa.concat_tables(partial).group_by(keys, use_threads=False).aggregate(
            [("count_all", "sum")])
        counts = merged.select(keys + ["count_all_sum"]).rename_columns(keys + [COUNT])
    else:
        empty = {k: pa.array([], pa.null()) for k in keys}
        counts = pa.table({**empty, COUNT: pa.array([], pa.int64())})
    return counts.sort_by([(COUNT, "descending")] + [(k, "ascending") for k in keys])
