"""Pages read one ahead: the native reader works on the next page in a
thread while the caller converts and writes the current one (both release
the GIL), so that an export keeps two cores busy."""

from concurrent.futures import ThreadPoolExecutor
from typing import Generator, Iterable, TypeVar

T = TypeVar("T")


def read_ahead(items: Iterable[T]) -> Generator[T, None, None]:
    """The items of `items`, each taken from it in a worker thread while the
    one before is in the caller's hands. Errors reach the caller at the item
    they stand for; closing the iterator waits for the item being read."""
    source = iter(items)
    end = object()
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="read-ahead") as pool:
        pending = pool.submit(next, source, end)
        while True:
            item = pending.result()
            if item is end:
                return
            pending = pool.submit(next, source, end)
            yield item  # type: ignore[misc]
