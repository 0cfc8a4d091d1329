"""Times the browser viewer on a large capture, in headless Chromium.

    python3 benchmarks/viewer_timings.py [--capture PATH] [--events N] [--scrolls K]
                                         [--filter TEXT] [--repeats R]

Without --capture the benchmark capture of N events (default 10 million,
/tmp/bench_N.pml, the one run_benchmarks.py synthesizes) is used, synthesized
when missing. Serves the viewer on 127.0.0.1 in this process and drives the
system's Chromium (Debian: chromium, chromium-driver) with Selenium. Reports
medians of R page loads and filters and of K scrolls:

  first rows   from the page's navigation start to its first screen of rows drawn
  scroll       from setting the scrollbar to a position to its rows drawn,
               at K positions spread over the capture (the scroll's rows are
               not cached: each position is far from the others)
  filter       from pressing Enter in the filter box to the count and the
               first screen of the filtered rows drawn

The viewer's own targets: first rows within 1 s, a scroll within 150 ms, a
header filter within 1 s.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

# Polls inside the page, on every frame, until the screen's rows are drawn
# for the current selection; resolves with the milliseconds since `t0`.
WAIT_FOR_ROWS = """
const [t0, done] = [arguments[0], arguments[arguments.length - 1]];
function ready() {
  // The rows of the scrollbar's position, all loaded.
  const scrolled = Math.min(firstFor(document.getElementById('scroller').scrollTop), lastFirst());
  const rows = [...document.querySelectorAll('#event-rows tr')];
  return rows.length > 0 && rows.every((tr) => tr.dataset.index !== undefined)
    && state.first === scrolled && Number(rows[0].dataset.pos) === scrolled;
}
(function check() {
  if (ready()) done(performance.now() - t0); else requestAnimationFrame(check);
})();
"""

SCROLL = """
const t0 = performance.now();
const s = document.getElementById('scroller');
s.scrollTop = Math.round(arguments[0] * (s.scrollHeight - s.clientHeight));
""" + WAIT_FOR_ROWS.replace("const [t0, done] = [arguments[0], arguments[arguments.length - 1]];",
                            "const done = arguments[arguments.length - 1];")

FILTER = """
const t0 = performance.now();
const box = document.getElementById('filter');
const before = document.getElementById('status').textContent;
box.value = arguments[0];
box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
const done = arguments[arguments.length - 1];
(function check() {
  const status = document.getElementById('status').textContent;
  const rows = [...document.querySelectorAll('#event-rows tr')];
  if (/ of /.test(status) && status !== before && rows.length > 0
      && rows.every((tr) => tr.dataset.index !== undefined))
    done(performance.now() - t0);
  else requestAnimationFrame(check);
})();
"""


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(60)
    return driver


def first_rows(driver, url):
    """Seconds from the page's navigation start to its first screen of rows."""
    driver.get("about:blank")
    driver.get(url)
    return driver.execute_async_script(WAIT_FOR_ROWS, 0) / 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--capture")
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--scrolls", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--filter", default="operation is RegQueryValue")
    args = ap.parse_args()

    path = args.capture or "/tmp/bench_%d.pml" % args.events
    if not os.path.exists(path):
        print("synthesizing %s ..." % path, flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "synthesize_capture.py"), path,
                        "--events", str(args.events)], check=True)

    import vantrel_reader
    from vantrel_reader.viewer.server import listening_socket, make_server

    capture = vantrel_reader.open(path)
    event_count = capture.event_count
    sock = listening_socket(0)
    server, url = make_server(capture, sock)
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.02)
    driver = browser()
    try:
        loads = [first_rows(driver, url) for _ in range(args.repeats)]
        rng = random.Random(1)
        scrolls = [driver.execute_async_script(SCROLL, rng.random()) / 1000
                   for _ in range(args.scrolls)]
        filters = []
        for _ in range(args.repeats):
            first_rows(driver, url)
            filters.append(driver.execute_async_script(FILTER, args.filter) / 1000)
    finally:
        driver.quit()
        server.should_exit = True
        thread.join(10)
        capture.close()

    print("viewer on %s (%d events)" % (path, event_count))
    for name, values, target in (("first rows", loads, 1.0), ("scroll", scrolls, 0.15),
                                 ("filter %r" % args.filter, filters, 1.0)):
        print("%-40s median %6.3f s   max %6.3f s   target %.2f s   (%d runs)"
              % (name, statistics.median(values), max(values), target, len(values)))


if __name__ == "__main__":
    main()
