"""Pages read one ahead in a thread: order, errors, and an early stop."""

import pytest

from vantrel_reader.cli.read_ahead import read_ahead


def counted(items, taken, fault=None):
    for item in items:
        taken.append(item)
        yield item
    if fault is not None:
        raise fault


@pytest.mark.parametrize("items", [[], [7], list(range(50))])
def test_items_in_order(items):
    assert list(read_ahead(counted(items, []))) == items


def test_an_error_reaches_the_caller_after_the_items_before_it():
    fault = RuntimeError("damaged page")
    fault.event_range = (20, 29)
    pages = read_ahead(counted([1, 2], [], fault))
    assert [next(pages), next(pages)] == [1, 2]
    with pytest.raises(RuntimeError) as info:
        next(pages)
    assert info.value is fault


def test_a_stop_reads_no_further_than_one_item_ahead():
    taken = []
    pages = read_ahead(counted(range(10), taken))
    assert next(pages) == 0
    pages.close()  # waits for the item being read
    assert taken == [0, 1]
