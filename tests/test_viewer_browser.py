"""The viewer in a real browser: headless Chromium driven by Selenium against
the server on 127.0.0.1. Skipped where Chromium, its driver, Selenium or the
viewer's extra is missing (Debian: apt-get install chromium chromium-driver)."""

import os
import re
import shutil
import threading
import time

import pytest

import pml_writer as w

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import vantrel_reader  # noqa: E402
from conftest import REAL_CAPTURE, SAMPLE_CAPTURE  # noqa: E402
from vantrel_reader.viewer.server import listening_socket, make_server, viewer_of  # noqa: E402
from viewer_captures import (BIG_PROCESSES, SMALL_EVENTS, T0, small_capture,  # noqa: E402
                             write_big_capture)

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if not (CHROMIUM and CHROMEDRIVER):
    pytest.skip("needs Chromium and its driver (Debian: chromium, chromium-driver)",
                allow_module_level=True)

BIG_EVENTS = 1_000_000
# The page keeps the rows on screen in the DOM, not the selection.
MAX_DOM_ROWS = 100


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,900"):
        options.add_argument(argument)
    try:
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    except WebDriverException as e:
        pytest.skip("Chromium cannot be started: %s" % e.msg)
    yield driver
    driver.quit()


class Served:
    """The viewer of a capture, served by uvicorn on a free loopback port."""

    def __init__(self, path):
        self.capture = vantrel_reader.open(path)
        self.socket = listening_socket(0)
        self.server, self.url = make_server(self.capture, self.socket)
        self.thread = threading.Thread(target=self.server.run,
                                       kwargs={"sockets": [self.socket]}, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 10
        while not self.server.started and time.monotonic() < deadline:
            time.sleep(0.02)
        assert self.server.started

    def close(self):
        self.server.should_exit = True
        self.thread.join(10)
        viewer_of(self.server).stop()
        self.socket.close()
        self.capture.close()


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer") / "small.pml"
    small_capture().write(str(path))
    served = Served(str(path))
    yield served
    served.close()


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer") / "big.pml"
    served = Served(write_big_capture(path, BIG_EVENTS))
    yield served
    served.close()


def wait(browser, condition, timeout=15):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(
        lambda d: condition(), "the page did not get there")


def rows(browser):
    """The table's rows in the DOM: (position, event index or None, cell texts)."""
    return browser.execute_script("""
        return [...document.querySelectorAll('#event-rows tr')].map((tr) => [
            Number(tr.dataset.pos),
            tr.dataset.index === undefined ? null : Number(tr.dataset.index),
            [...tr.cells].map((td) => td.textContent)]);""")


def shown(browser):
    """The loaded rows in the DOM, once no row is waiting for its page."""
    current = rows(browser)
    return current if all(r[1] is not None for r in current) else None


def column(browser, name):
    """Index of a column in the table."""
    heads = [th.get_attribute("title") for th in browser.find_elements(By.CSS_SELECTOR,
                                                                        "#event-head th")]
    return heads.index(name)


def status_count(browser):
    m = re.match(r"([\d,]+) of ([\d,]+) events", browser.find_element(By.ID, "status").text)
    return int(m.group(1).replace(",", "")) if m else None


def open_page(browser, served, fragment=""):
    browser.get("about:blank")  # a new address differing only in its fragment loads nothing
    browser.get(served.url + fragment)
    wait(browser, lambda: shown(browser) and status_count(browser) is not None)


def apply_filter(browser, text):
    box = browser.find_element(By.ID, "filter")
    box.clear()
    box.send_keys(text, Keys.ENTER)


# -- recorded captures -----------------------------------------------------------------

@pytest.mark.parametrize("path", [SAMPLE_CAPTURE, REAL_CAPTURE], ids=["sample", "recorded"])
def test_a_capture_opens_with_its_rows_properties_and_stack(browser, path):
    if not os.path.exists(path):
        pytest.skip("no %s here" % path)
    served = Served(path)
    try:
        open_page(browser, served)
        events = served.capture.events(None, ["event_index", "operation", "stack_locations"])
        assert status_count(browser) == events.count()
        expected = events.head(len(shown(browser))).to_arrow().to_pydict()
        table = shown(browser)
        assert [r[1] for r in table] == expected["event_index"]
        operation = column(browser, "operation")
        assert [r[2][operation] for r in table] == expected["operation"]

        row = table[3]
        browser.find_element(By.CSS_SELECTOR, '#event-rows tr[data-pos="3"]').click()
        stack = browser.find_element(By.ID, "stack")
        wait(browser, lambda: stack.get_attribute("data-index") == str(row[1]))
        assert expected["operation"][3] in browser.find_element(By.ID, "properties").text
        frames = expected["stack_locations"][3]
        assert frames[0] in stack.text if frames else "No stack" in stack.text
    finally:
        served.close()


# -- the small capture ---------------------------------------------------------------

def test_first_rows_then_a_selected_event_shows_its_properties_and_stack(browser, small):
    open_page(browser, small)
    table = wait(browser, lambda: shown(browser))
    assert [r[1] for r in table] == list(range(len(table)))
    assert len(table) >= 20
    name = column(browser, "process_name")
    assert [r[2][name] for r in table[:3]] == ["notes.exe", "explorer.exe", "explorer.exe"]
    assert status_count(browser) == SMALL_EVENTS

    browser.find_element(By.CSS_SELECTOR, '#event-rows tr[data-index="4"]').click()
    properties = browser.find_element(By.ID, "properties")
    wait(browser, lambda: properties.get_attribute("data-index") == "4")
    text = properties.text
    for expected in ("explorer.exe", "CreateFile", "C:\\files\\file4.txt",
                     "2024-01-17T21:20:04.0000000", "Desired Access"):
        assert expected in text
    stack = browser.find_element(By.ID, "stack")
    wait(browser, lambda: stack.get_attribute("data-index") == "4")
    assert "explorer.exe+0x14" in stack.text and "ntoskrnl.exe+0x1234" in stack.text
    assert "event=4" in browser.current_url


def test_keys_move_the_selection_and_the_url_keeps_filter_and_event(browser, small):
    open_page(browser, small)
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys("/")
    assert browser.switch_to.active_element.get_attribute("id") == "filter"
    browser.switch_to.active_element.send_keys("pid is 700", Keys.ENTER)
    wait(browser, lambda: status_count(browser) == SMALL_EVENTS // 3)
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    actions = ActionChains(browser)
    actions.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_DOWN).perform()
    properties = browser.find_element(By.ID, "properties")
    wait(browser, lambda: properties.get_attribute("data-index") == "6")  # 0, 3, 6
    ActionChains(browser).send_keys(Keys.END).perform()
    wait(browser, lambda: properties.get_attribute("data-index") == str(SMALL_EVENTS - 3))
    ActionChains(browser).send_keys(Keys.HOME).perform()
    wait(browser, lambda: properties.get_attribute("data-index") == "0")
    ActionChains(browser).send_keys(Keys.PAGE_DOWN).perform()  # 20 rows fit on a page
    wait(browser, lambda: properties.get_attribute("data-index") == str(SMALL_EVENTS - 3))
    ActionChains(browser).send_keys(Keys.HOME, Keys.ARROW_DOWN).perform()
    wait(browser, lambda: properties.get_attribute("data-index") == "3")
    url = browser.current_url
    assert "filter=pid+is+700" in url and "event=3" in url

    # An address edited in place is followed.
    browser.execute_script("location.hash = 'filter=pid+is+600&event=4'")
    wait(browser, lambda: properties.get_attribute("data-index") == "4")
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "pid is 600"
    wait(browser, lambda: status_count(browser) == SMALL_EVENTS - SMALL_EVENTS // 3)

    # The same address shows the same view.
    browser.get("about:blank")
    browser.get(url)
    wait(browser, lambda: browser.find_element(By.ID, "properties").get_attribute(
        "data-index") == "3")
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "pid is 700"
    selected = browser.find_element(By.CSS_SELECTOR, "#event-rows tr.selected")
    assert selected.get_attribute("data-index") == "3"


def test_a_bad_filter_shows_its_error_under_its_column(browser, small):
    open_page(browser, small)
    apply_filter(browser, "pid is 6x0")
    error = browser.find_element(By.ID, "filter-error")
    wait(browser, lambda: error.is_displayed())
    caret, message = error.text.split("\n", 1)
    assert caret == " " * 7 + "^"
    assert "not a whole number" in message
    assert "bad" in browser.find_element(By.ID, "filter").get_attribute("class")
    assert len(shown(browser)) >= 20  # the rows of the last good filter stay
    assert "6x0" not in browser.current_url
    # ... and can still be scrolled: their pages are still asked for.
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    ActionChains(browser).send_keys(Keys.END).perform()
    wait(browser, lambda: (shown(browser) or [[0, 0]])[-1][1] == SMALL_EVENTS - 1)

    apply_filter(browser, "pid is 600")
    wait(browser, lambda: not error.is_displayed())
    wait(browser, lambda: status_count(browser) == SMALL_EVENTS - SMALL_EVENTS // 3)

    # A faulty filter in the address: its error, over every event.
    open_page(browser, small, "#filter=pid+is+6x0")
    error = browser.find_element(By.ID, "filter-error")
    wait(browser, lambda: error.is_displayed())
    assert status_count(browser) == SMALL_EVENTS
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "pid is 6x0"


def test_a_click_in_the_process_tree_filters_to_that_process(browser, small):
    open_page(browser, small)
    tree = browser.find_elements(By.CSS_SELECTOR, "#process-tree li")
    assert [li.text for li in tree] == ["System 4", "services.exe 500", "explorer.exe 600",
                                        "notes.exe 700"]
    tree[3].click()
    wait(browser, lambda: status_count(browser) == SMALL_EVENTS // 3)
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "pid is 700"
    name = column(browser, "process_name")
    table = wait(browser, lambda: shown(browser))
    assert {r[2][name] for r in table} == {"notes.exe"}
    assert [r[1] for r in table[:3]] == [0, 3, 6]


def test_dragging_on_the_histogram_selects_a_time_range(browser, small):
    open_page(browser, small)
    canvas = browser.find_element(By.ID, "histogram")
    width = canvas.size["width"]
    wait(browser, lambda: browser.execute_script("return state.histogram !== null"))
    # From a quarter to half of the capture's 59 seconds.
    ActionChains(browser).move_to_element_with_offset(canvas, -width // 4, 0).click_and_hold() \
        .move_by_offset(width // 4, 0).release().perform()
    wait(browser, lambda: browser.find_element(By.ID, "from").get_attribute("value"))
    start = float(browser.find_element(By.ID, "from").get_attribute("value"))
    end = float(browser.find_element(By.ID, "to").get_attribute("value"))
    assert 13 < start < 16 and 28 < end < 31
    wait(browser, lambda: status_count(browser) and status_count(browser) < SMALL_EVENTS)
    table = wait(browser, lambda: shown(browser))
    first = int(start) + 1
    assert table[0][1] == first
    assert status_count(browser) == int(end) - first + 1

    ActionChains(browser).double_click(canvas).perform()  # the whole capture again
    wait(browser, lambda: status_count(browser) == SMALL_EVENTS)
    assert browser.find_element(By.ID, "from").get_attribute("value") == ""


def test_columns_can_be_chosen_and_resized(browser, small):
    open_page(browser, small)
    browser.find_element(By.ID, "columns-button").click()
    browser.find_element(By.CSS_SELECTOR, '#columns-menu input[value="detail"]').click()
    browser.find_element(By.CSS_SELECTOR, '#columns-menu input[value="tid"]').click()
    tid = column(browser, "tid")
    assert "detail" not in [th.get_attribute("title") for th in
                            browser.find_elements(By.CSS_SELECTOR, "#event-head th")]
    table = wait(browser, lambda: shown(browser))
    assert [r[2][tid] for r in table[:3]] == ["100", "101", "102"]
    assert "columns=" in browser.current_url and "tid" in browser.current_url

    path = browser.find_elements(By.CSS_SELECTOR, "#event-head th")[column(browser, "path")]
    width = path.size["width"]
    grip = path.find_element(By.CLASS_NAME, "grip")
    ActionChains(browser).click_and_hold(grip).move_by_offset(-80, 0).release().perform()
    assert abs(path.size["width"] - (width - 80)) <= 2


# -- a million events --------------------------------------------------------------------

def test_scrolling_a_million_events_reads_pages_and_keeps_the_dom_small(browser, big):
    open_page(browser, big)
    assert status_count(browser) == BIG_EVENTS
    index = column(browser, "event_index")
    path = column(browser, "path")

    ActionChains(browser).send_keys(Keys.END).perform()
    wait(browser, lambda: (shown(browser) or [[0, 0]])[-1][1] == BIG_EVENTS - 1)
    table = shown(browser)
    assert len(table) <= MAX_DOM_ROWS
    assert table[-1][2][index] == str(BIG_EVENTS - 1)
    assert table[-1][2][path] == "C:\\dir\\file999.txt"

    # The scrollbar dragged to the middle.
    browser.execute_script("""const s = document.getElementById('scroller');
                              s.scrollTop = (s.scrollHeight - s.clientHeight) / 2;""")
    wait(browser, lambda: shown(browser) and abs(shown(browser)[0][1] - BIG_EVENTS // 2) < 100)
    assert len(rows(browser)) <= MAX_DOM_ROWS
    assert browser.execute_script("return state.pages.size") <= 40

    ActionChains(browser).send_keys(Keys.HOME).perform()
    wait(browser, lambda: shown(browser) and shown(browser)[0][1] == 0)

    apply_filter(browser, "pid is 1003")
    wait(browser, lambda: status_count(browser) == BIG_EVENTS // BIG_PROCESSES)
    table = wait(browser, lambda: shown(browser))
    assert [r[1] for r in table[:3]] == [3, 23, 43]


CHAIN = 50_000


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """50,000 processes, each started by the one before."""
    c = w.Capture()
    for i in range(CHAIN):
        c.add_process(i, pid=1000 + i, parent_pid=999 + i if i else 0,
                      start_time=T0 + i * 10 ** 7, process_name="link.exe")
    c.add_event(process_index=CHAIN - 1, event_class=w.EC_PROCESS, operation=3)
    path = tmp_path_factory.mktemp("viewer") / "chain.pml"
    c.write(str(path))
    served = Served(str(path))
    yield served
    served.close()


def test_the_process_pane_shows_a_deep_chain_with_few_rows_in_the_dom(browser, chain):
    open_page(browser, chain)
    loaded = lambda: browser.execute_script(  # noqa: E731
        "return document.getElementById('process-tree').dataset.loaded || null;")
    wait(browser, lambda: loaded() is not None, timeout=120)
    assert int(loaded()) == CHAIN

    def rows_in_view(scroll):
        # The pane scrolled to `scroll` (a fraction of its height), once its
        # rows are drawn: (rows in the DOM, first and last texts, the last
        # row's indentation, the pane's scroll width).
        browser.execute_script("""
            const pane = document.getElementById('processes-pane');
            pane.scrollTop = pane.scrollHeight * arguments[0];""", scroll)
        time.sleep(0.3)
        return browser.execute_script("""
            const items = document.querySelectorAll('#process-tree li');
            const last = items[items.length - 1];
            return [items.length, items[0].textContent, last.textContent,
                    getComputedStyle(last).paddingLeft,
                    document.getElementById('processes-pane').scrollWidth];""")

    count, first, _, _, _ = rows_in_view(0)
    assert count < 100 and first == "link.exe 1000"
    count, _, last, indent, width = rows_in_view(1)
    assert count < 100 and last == "link.exe %d [depth %d]" % (999 + CHAIN, CHAIN - 1)
    # The indentation stops at 8 levels, so the pane does not widen with depth.
    assert indent == "%dpx" % (4 + 12 * 8) and width < 300
    # The deepest process is a click away and filters as any other.
    browser.find_elements(By.CSS_SELECTOR, "#process-tree li:last-child")[0].click()
    wait(browser, lambda: status_count(browser) == 1)
    assert browser.find_element(By.ID, "filter").get_attribute("value") == "pid is %d" % (
        999 + CHAIN)
    active = browser.find_elements(By.CSS_SELECTOR, "#process-tree li.active")
    assert [li.get_attribute("textContent") for li in active] == [last]


# -- large rows and stacks ---------------------------------------------------------

def test_large_rows_come_in_parts_and_a_long_stack_counts_the_rest(browser, tmp_path):
    from test_bounded_output import FRAMES, TEXT, huge_stacks, long_texts

    texts, stacks = tmp_path / "texts.pml", tmp_path / "stacks.pml"
    long_texts(200).write(str(texts))
    huge_stacks(2).write(str(stacks))
    served = Served(str(texts))
    try:
        # Rows of 160 KB: /api/rows answers about 25 of them at a time.
        open_page(browser, served, "#columns=event_index,command_line,user,image_path,company")
        table = shown(browser)
        assert [r[1] for r in table] == list(range(len(table)))
        assert all(r[2][1] == TEXT and r[2][4] == TEXT for r in table)
        ActionChains(browser).send_keys(Keys.END).perform()
        wait(browser, lambda: (shown(browser) or [[0, 0]])[-1][1] == 199)
        table = shown(browser)
        assert [r[1] for r in table] == list(range(table[0][1], 200))
    finally:
        served.close()
    served = Served(str(stacks))
    try:
        open_page(browser, served)
        browser.find_element(By.CSS_SELECTOR, '#event-rows tr[data-pos="1"]').click()
        stack = browser.find_element(By.ID, "stack")
        wait(browser, lambda: stack.get_attribute("data-index") == "1")
        assert "and %s more frames" % format(FRAMES - 2000, ",") in stack.text
        assert len(stack.find_elements(By.CSS_SELECTOR, "tr")) == 2000
    finally:
        served.close()
