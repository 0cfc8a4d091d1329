// The viewer's page: a virtual-scrolled event table fed page by page by the
// server, a filter box, a time histogram, the selected event's properties and
// stack, and the process tree. The table's DOM holds only the rows on screen
// plus a small margin; rows come from /api/rows and are cached by page.
"use strict";

const TOKEN = document.querySelector('meta[name="viewer-token"]').content;
const ROW_HEIGHT = 22;
const PAGE_ROWS = 100;       // rows per request
const MARGIN_ROWS = 5;       // rows kept in the DOM above and below the screen
const CACHED_PAGES = 40;
// Browsers cap an element's height; taller selections scroll proportionally.
const MAX_SPACER = 8000000;

const $ = (id) => document.getElementById(id);
const state = {
  info: null,
  filter: "", from: "", to: "", profiling: false,
  columns: [], widths: {},
  total: 0, first: 0,
  applied: null, requests: 0, selectController: new AbortController(),
  generation: 0, controller: new AbortController(),
  pages: new Map(), pending: new Set(),
  selPos: -1, selIndex: null,
  processes: [], activeProcess: null,
  histogram: null, selTime: null, statusText: "",
};

// -- server -------------------------------------------------------------------

class ApiError extends Error {
  constructor(status, body) { super(body.error || ("HTTP " + status)); this.status = status; this.body = body; }
}

async function api(path, params, signal) {
  const query = new URLSearchParams(params || {}).toString();
  const response = await fetch("api/" + path + (query ? "?" + query : ""),
                               {headers: {"X-Viewer-Token": TOKEN}, signal});
  const body = await response.json();
  if (!response.ok) throw new ApiError(response.status, body);
  return body;
}

function selectionParams() {
  return {filter: state.filter, from: state.from, to: state.to,
          profiling: state.profiling ? "1" : "0"};
}

// The selection the table shows: the last one the server accepted.
function shownParams() { return state.applied || selectionParams(); }

function isAbort(e) { return e.name === "AbortError" || (e instanceof ApiError && e.status === 409); }

// -- the URL keeps the filter, the range, the columns and the selected event ---

function readHash() {
  const h = new URLSearchParams(location.hash.slice(1));
  state.filter = h.get("filter") || "";
  state.from = h.get("from") || "";
  state.to = h.get("to") || "";
  state.profiling = h.get("profiling") === "1";
  const sel = h.get("event");
  state.selIndex = sel !== null && /^\d+$/.test(sel) ? Number(sel) : null;
  const cols = h.get("columns");
  if (cols) state.columns = cols.split(",").filter((c) => state.info.fields.includes(c));
}

function writeHash() {
  const h = new URLSearchParams();
  const shown = shownParams();
  if (shown.filter) h.set("filter", shown.filter);
  if (shown.from) h.set("from", shown.from);
  if (shown.to) h.set("to", shown.to);
  if (shown.profiling === "1") h.set("profiling", "1");
  if (state.selIndex !== null) h.set("event", String(state.selIndex));
  if (state.columns.join(",") !== state.info.default_columns.join(","))
    h.set("columns", state.columns.join(","));
  history.replaceState(null, "", location.pathname + location.search + "#" + h.toString());
}

// -- selection ----------------------------------------------------------------

function showInputs() {
  $("filter").value = state.filter;
  $("from").value = state.from;
  $("to").value = state.to;
  $("profiling").checked = state.profiling;
}

function showFilterError(e) {
  const body = e.body || {};
  const input = body.input || "filter";
  if (input === "filter") {
    $("filter").classList.add("bad");
    const box = $("filter-error");
    const column = body.column;
    // The caret sits under the column in the input's monospace font.
    box.textContent = (column ? " ".repeat(column - 1) + "^\n" : "") + e.message;
    box.hidden = false;
  } else {
    $("time-error").textContent = e.message;
    $("time-error").hidden = false;
  }
  $("status").textContent = state.statusText + " · the new filter was not applied";
}

function clearErrors() {
  $("filter").classList.remove("bad");
  $("filter-error").hidden = true;
  $("time-error").hidden = true;
}

async function applySelection(keepSelected, params = selectionParams(), fallback = false) {
  // A newer filter replaces this one's request; the table keeps showing the
  // last accepted selection until the server accepts the new one.
  const request = ++state.requests;
  state.selectController.abort();
  state.selectController = new AbortController();
  $("status").textContent = "Filtering…";
  const started = performance.now();
  let result;
  try {
    result = await api("select", params, state.selectController.signal);
  } catch (e) {
    if (isAbort(e) || request !== state.requests) return;
    showFilterError(e);
    if (state.applied === null && !fallback) {
      // Nothing shown yet (a faulty filter in the address): show every event.
      applySelection(keepSelected, {filter: "", from: "", to: "", profiling: params.profiling}, true);
    }
    return;
  }
  if (request !== state.requests) return;
  state.generation += 1;
  const generation = state.generation;
  state.controller.abort();
  state.controller = new AbortController();
  const signal = state.controller.signal;
  state.applied = params;
  state.pages.clear();
  state.pending.clear();
  writeHash();
  if (!fallback) clearErrors();
  state.total = result.count;
  state.selPos = -1;
  layout();
  let first = 0;
  if (keepSelected && state.selIndex !== null) {
    try {
      const p = await api("position", {...params, event: state.selIndex}, signal);
      if (generation !== state.generation) return;
      if (p.position !== null) {
        state.selPos = p.position;
        first = Math.max(0, p.position - Math.floor(visibleRows() / 2));
      }
    } catch (e) {
      if (isAbort(e)) return;
    }
  }
  setFirst(first);
  const seconds = ((performance.now() - started) / 1000).toFixed(2);
  state.statusText = state.total.toLocaleString() + " of " +
    state.info.event_count.toLocaleString() + " events (" + seconds + " s)";
  $("status").textContent = state.statusText;
  loadHistogram(generation, signal);
  if (state.selPos >= 0) loadEvent(state.selIndex);
}

// -- virtual scrolling -----------------------------------------------------------

function visibleRows() {
  return Math.max(1, Math.floor(($("scroller").clientHeight - ROW_HEIGHT) / ROW_HEIGHT));
}

function spacerHeight() {
  // The viewport takes the screen's height; the spacer the rows past one screen.
  const full = (state.total + 1) * ROW_HEIGHT + 4;
  return Math.max(0, Math.min(full, MAX_SPACER) - $("scroller").clientHeight);
}

function layout() {
  $("viewport").style.height = $("scroller").clientHeight + "px";
  $("spacer").style.height = spacerHeight() + "px";
}

function lastFirst() { return Math.max(0, state.total - visibleRows()); }

function scrollTopFor(first) {
  const scroller = $("scroller");
  const room = scroller.scrollHeight - scroller.clientHeight;
  const last = lastFirst();
  return last === 0 ? 0 : Math.round(first / last * room);
}

function firstFor(scrollTop) {
  const scroller = $("scroller");
  const room = scroller.scrollHeight - scroller.clientHeight;
  return room <= 0 ? 0 : Math.round(scrollTop / room * lastFirst());
}

function setFirst(first) {
  state.first = Math.min(Math.max(0, first), lastFirst());
  const top = scrollTopFor(state.first);
  if (Math.abs($("scroller").scrollTop - top) >= 1) $("scroller").scrollTop = top;
  render();
}

function onScroll() {
  const scroller = $("scroller");
  if (Math.abs(scroller.scrollTop - scrollTopFor(state.first)) < 1) return;
  state.first = Math.min(firstFor(scroller.scrollTop), lastFirst());
  render();
}

function rowAt(pos) {
  const page = state.pages.get(Math.floor(pos / PAGE_ROWS));
  if (!page) return null;
  const i = pos - page.start;
  return i < page.index.length ? {index: page.index[i], cells: page.cells.map((c) => c[i])} : null;
}

function fetchPage(number) {
  if (state.pages.has(number) || state.pending.has(number)) return;
  const generation = state.generation;
  const columns = state.columns.slice();
  state.pending.add(number);
  loadRows(shownParams(), number * PAGE_ROWS, PAGE_ROWS, columns.join(","), state.controller.signal)
    .then((page) => {
      if (generation !== state.generation || columns.join() !== state.columns.join()) return;
      state.pending.delete(number);
      page.columnIndex = Object.fromEntries(page.columns.map((c, i) => [c, i]));
      state.pages.set(number, page);
      while (state.pages.size > CACHED_PAGES) {
        // Drop the page farthest from the screen.
        const here = Math.floor(state.first / PAGE_ROWS);
        let worst = null;
        for (const k of state.pages.keys()) if (worst === null || Math.abs(k - here) > Math.abs(worst - here)) worst = k;
        state.pages.delete(worst);
      }
      render();
    })
    .catch((e) => {
      if (generation === state.generation) state.pending.delete(number);
      if (!isAbort(e)) $("status").textContent = "Cannot read rows: " + e.message;
    });
}

// The rows start .. start+count as one page. The server answers fewer rows
// than asked for when they are large ("more"): the rest is asked for until
// the page is whole.
async function loadRows(params, start, count, columns, signal) {
  const page = await api("rows", {...params, start, count, columns}, signal);
  while (page.more && page.index.length < count) {
    const next = page.start + page.index.length;
    const rest = await api("rows", {...params, start: next, count: page.start + count - next,
                                    columns}, signal);
    if (!rest.index.length) break;
    page.index.push(...rest.index);
    rest.cells.forEach((cells, i) => { for (const c of cells) page.cells[i].push(c); });
    page.more = rest.more;
  }
  return page;
}

function render() {
  const count = Math.min(visibleRows() + 1, state.total - state.first);
  const start = Math.max(0, state.first - MARGIN_ROWS);
  const stop = Math.min(state.total, state.first + count + MARGIN_ROWS);
  for (let p = Math.floor(start / PAGE_ROWS); p * PAGE_ROWS < stop; p++) fetchPage(p);
  const body = $("event-rows");
  const rows = [];
  // The table is pinned at the top of the scroller: the rows above the
  // screen's first one sit under the header's margin rows, out of sight.
  const shownFrom = state.first;
  for (let pos = shownFrom; pos < shownFrom + Math.max(0, count); pos++) rows.push(makeRow(pos));
  body.replaceChildren(...rows);
}

function cellText(column, value) {
  if (value === undefined || value === null) return "";
  if (column === "timestamp") return value.replace(/^\d{4}-\d\d-\d\dT/, "");
  if (column === "detail" && value.startsWith("{")) {
    try {
      return Object.entries(JSON.parse(value)).map(([k, v]) => k + ": " + v).join(", ");
    } catch (e) { return value; }
  }
  return value;
}

const NUMERIC = new Set(["event_index", "pid", "tid", "parent_pid", "process_index", "session", "duration"]);

function makeRow(pos) {
  const tr = document.createElement("tr");
  tr.dataset.pos = pos;
  const row = rowAt(pos);
  if (row === null) {
    tr.className = "loading";
    for (let i = 0; i < state.columns.length; i++) {
      const td = document.createElement("td");
      td.textContent = i === 0 ? "…" : "";
      tr.appendChild(td);
    }
    return tr;
  }
  tr.dataset.index = row.index;
  if (pos === state.selPos) tr.className = "selected";
  const page = state.pages.get(Math.floor(pos / PAGE_ROWS));
  for (const column of state.columns) {
    const td = document.createElement("td");
    const raw = row.cells[page.columnIndex[column]];
    td.textContent = cellText(column, raw);
    if (raw && raw.length > 20) td.title = raw;
    if (NUMERIC.has(column)) td.className = "num";
    tr.appendChild(td);
  }
  return tr;
}

// -- columns ------------------------------------------------------------------------

const DEFAULT_WIDTHS = {event_index: 70, timestamp: 130, process_name: 130, pid: 60, operation: 140,
                        path: 340, result: 120, detail: 400, tid: 60, duration: 90};

function buildHeader() {
  const cols = $("event-cols");
  const head = $("event-head");
  cols.replaceChildren();
  head.replaceChildren();
  for (const column of state.columns) {
    const col = document.createElement("col");
    col.style.width = (state.widths[column] || DEFAULT_WIDTHS[column] || 120) + "px";
    cols.appendChild(col);
    const th = document.createElement("th");
    th.textContent = column === "event_index" ? "#" : column;
    th.title = column;
    const grip = document.createElement("span");
    grip.className = "grip";
    grip.addEventListener("mousedown", (e) => startResize(e, column, col));
    th.appendChild(grip);
    head.appendChild(th);
  }
}

function startResize(event, column, col) {
  event.preventDefault();
  const x0 = event.clientX;
  const w0 = col.getBoundingClientRect().width;
  const move = (e) => {
    state.widths[column] = Math.max(30, Math.round(w0 + e.clientX - x0));
    col.style.width = state.widths[column] + "px";
  };
  const up = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", up); };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", up);
}

function buildColumnsMenu() {
  const menu = $("columns-menu");
  menu.replaceChildren();
  for (const field of state.info.fields) {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = field;
    box.checked = state.columns.includes(field);
    box.addEventListener("change", () => {
      const chosen = state.info.fields.filter((f) =>
        menu.querySelector('input[value="' + f + '"]').checked);
      if (!chosen.length) { box.checked = true; return; }
      state.columns = chosen;
      state.pages.clear();
      state.pending.clear();
      state.generation += 1;  // answers for the old columns are dropped
      buildHeader();
      writeHash();
      render();
    });
    label.append(box, " " + field);
    menu.appendChild(label);
  }
}

// -- the selected event ---------------------------------------------------------------

function select(pos) {
  if (state.total === 0) return;
  pos = Math.min(Math.max(0, pos), state.total - 1);
  state.selPos = pos;
  const visible = visibleRows();
  if (pos < state.first) setFirst(pos);
  else if (pos >= state.first + visible) setFirst(pos - visible + 1);
  else render();
  const row = rowAt(pos);
  if (row) chooseEvent(row.index);
  else waitForRow(pos);
}

function waitForRow(pos) {
  // The row's page is on its way: take its event when it arrives.
  const check = () => {
    if (state.selPos !== pos) return;
    const row = rowAt(pos);
    if (row) chooseEvent(row.index); else setTimeout(check, 30);
  };
  setTimeout(check, 30);
}

let eventTimer = null;

function chooseEvent(index) {
  state.selIndex = index;
  writeHash();
  clearTimeout(eventTimer);
  eventTimer = setTimeout(() => loadEvent(index), 40);
}

function kvTable(pairs, sections) {
  const table = document.createElement("table");
  table.className = "kv";
  for (const [k, v] of pairs) {
    const tr = table.insertRow();
    if (sections && sections.has(k) && v === null) {
      tr.className = "section";
      const td = tr.insertCell();
      td.colSpan = 2;
      td.textContent = k;
      continue;
    }
    tr.insertCell().textContent = k;
    tr.insertCell().textContent = v === null ? "" : String(v);
  }
  return table;
}

const PROCESS_PROPERTIES = new Set(["process_index", "process_name", "pid", "parent_pid", "image_path",
  "command_line", "user", "company", "version", "description", "integrity", "session",
  "authentication_id", "virtualized", "is_64_bit"]);

async function loadEvent(index) {
  let event;
  try {
    event = await api("event", {index});
  } catch (e) {
    $("properties").textContent = "Cannot read event " + index + ": " + e.message;
    return;
  }
  if (state.selIndex !== index) return;
  const eventPart = event.properties.filter(([k]) => !PROCESS_PROPERTIES.has(k));
  const processPart = event.properties.filter(([k]) => PROCESS_PROPERTIES.has(k));
  const rows = [["Event", null], ...eventPart];
  if (event.detail.length) rows.push(["Detail", null], ...event.detail);
  rows.push(["Process", null], ...processPart);
  state.selTime = Object.fromEntries(event.properties).timestamp;
  drawHistogram();
  const pane = $("properties");
  pane.replaceChildren(kvTable(rows, new Set(["Event", "Detail", "Process"])));
  pane.dataset.index = index;
  loadStack(index);
}

async function loadStack(index) {
  const pane = $("stack");
  pane.innerHTML = '<p class="hint">Reading the stack…</p>';
  let stack;
  try {
    stack = await api("stack", {index});
  } catch (e) {
    pane.textContent = "Cannot read the stack: " + e.message;
    return;
  }
  if (state.selIndex !== index) return;
  if (!stack.frames.length) {
    pane.innerHTML = '<p class="hint">No stack recorded for this event.</p>';
  } else {
    const table = document.createElement("table");
    table.className = "kv frames";
    stack.frames.forEach(([address, location], i) => {
      const tr = table.insertRow();
      tr.insertCell().textContent = String(i);
      tr.insertCell().textContent = address;
      tr.insertCell().textContent = location === address ? "" : location;
    });
    pane.replaceChildren(table);
    if (stack.more) {
      const note = document.createElement("p");
      note.className = "hint";
      note.textContent = "… and " + stack.more.toLocaleString() + " more frames";
      pane.appendChild(note);
    }
  }
  pane.dataset.index = index;
}

// -- process tree ------------------------------------------------------------------------

// The deepest indentation shown (the pane is narrow); a deeper process shows its
// depth as a number after its pid, so that a long chain neither pushes names out of the pane
// nor widens it.
const MAX_INDENT = 8;
// Each row's height in pixels (viewer.css gives it too). Only the rows in view
// are in the DOM, as in the event table: a table of many thousands of
// processes scrolls as quickly as a short one.
const PROCESS_ROW = 18;
const PROCESS_ROWS_AROUND = 10;

function processItem(p, row) {
  const li = document.createElement("li");
  li.style.top = (row * PROCESS_ROW) + "px";
  li.style.paddingLeft = (4 + 12 * Math.min(p.depth, MAX_INDENT)) + "px";
  li.dataset.row = row;
  li.dataset.index = p.index;
  if (row === state.activeProcess) li.classList.add("active");
  const name = document.createElement("span");
  name.textContent = p.name || "(unnamed)";
  const pid = document.createElement("span");
  pid.className = "pid";
  // Past the indentation, the depth follows the pid: the pane is narrow, and
  // the name comes first.
  pid.textContent = " " + p.pid + (p.depth > MAX_INDENT ? " [depth " + p.depth + "]" : "");
  li.append(name, pid);
  li.title = (p.command_line || p.name) + (p.depth > MAX_INDENT ? " (depth " + p.depth + ")" : "");
  return li;
}

function showProcesses() {
  const pane = $("processes-pane");
  const list = $("process-tree");
  const top = pane.scrollTop - list.offsetTop;
  const first = Math.max(0, Math.floor(top / PROCESS_ROW) - PROCESS_ROWS_AROUND);
  const last = Math.min(state.processes.length,
                        Math.ceil((top + pane.clientHeight) / PROCESS_ROW) + PROCESS_ROWS_AROUND);
  const part = document.createDocumentFragment();
  for (let row = first; row < last; row++) part.appendChild(processItem(state.processes[row], row));
  list.replaceChildren(part);
}

function setActiveProcess(row) {
  state.activeProcess = row;
  for (const li of $("process-tree").children) li.classList.toggle("active", Number(li.dataset.row) === row);
}

async function loadProcesses() {
  const {processes} = await api("processes");
  state.processes = processes;
  state.activeProcess = null;
  const list = $("process-tree");
  list.style.height = (processes.length * PROCESS_ROW) + "px";
  // One handler for the whole list rather than one per row.
  list.onclick = (e) => {
    const li = e.target.closest("li");
    if (!li || li.parentNode !== list) return;
    state.filter = "pid is " + state.processes[Number(li.dataset.row)].pid;
    setActiveProcess(Number(li.dataset.row));
    showInputs();
    applySelection(false);
  };
  let pending = false;
  $("processes-pane").onscroll = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; showProcesses(); });
  };
  showProcesses();
  list.dataset.loaded = processes.length;
}

// -- histogram -------------------------------------------------------------------------------

async function loadHistogram(generation, signal) {
  const canvas = $("histogram");
  const width = Math.max(50, Math.floor(canvas.clientWidth));
  const buckets = Math.max(10, Math.min(1000, Math.floor(width / 3)));
  let h;
  try {
    h = await api("histogram", {...shownParams(), buckets}, signal);
  } catch (e) {
    return;
  }
  if (generation !== state.generation) return;
  state.histogram = h;
  drawHistogram();
}

function drawHistogram(dragFrom, dragTo) {
  const h = state.histogram;
  const canvas = $("histogram");
  const width = canvas.clientWidth, height = canvas.clientHeight;
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, width, height);
  if (!h) return;
  const max = Math.max(1, ...h.counts);
  const barWidth = width / h.counts.length;
  ctx.fillStyle = "#4a7fc1";
  h.counts.forEach((c, i) => {
    if (!c) return;
    const barHeight = Math.max(1, Math.round((height - 4) * c / max));
    ctx.fillRect(i * barWidth, height - barHeight, Math.max(1, barWidth - 0.5), barHeight);
  });
  if (state.selTime && h.span > 0) {
    // The selected event's time.
    const ticks = ticksAfter(state.selTime, h.first, h.ticks_per_second);
    if (ticks !== null && ticks >= 0 && ticks <= h.span) {
      ctx.fillStyle = "#d9480f";
      ctx.fillRect(Math.min(width - 2, Math.round(ticks / h.span * width)), 0, 2, height);
    }
  }
  if (dragFrom !== undefined) {
    ctx.fillStyle = "rgba(47, 111, 191, 0.25)";
    ctx.fillRect(Math.min(dragFrom, dragTo), 0, Math.abs(dragTo - dragFrom), height);
  }
  $("histogram-label").textContent = (h.first || "") + " — " + (h.last || "") +
    "   peak " + max.toLocaleString() + " per bar";
}

function ticksAfter(text, firstText, perSecond) {
  // Ticks from the first event's time to another, both as the server shows
  // times (YYYY-MM-DDTHH:MM:SS.fffffff); whole seconds and fractions apart,
  // so that no tick is lost to floating point.
  const parse = (t) => {
    const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,7}))?/.exec(t || "");
    if (!m) return null;
    const seconds = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) / 1000;
    return [seconds, Number((m[7] || "").padEnd(7, "0"))];
  };
  const a = parse(text), b = parse(firstText);
  if (!a || !b) return null;
  return (a[0] - b[0]) * perSecond + (a[1] - b[1]);
}

function offsetText(ticks, perSecond) {
  // "+S.fffffff": that long after the first event, exact to the tick.
  const seconds = Math.floor(ticks / perSecond);
  const rest = String(ticks - seconds * perSecond).padStart(String(perSecond).length - 1, "0");
  return "+" + seconds + "." + rest;
}

function setupHistogramDrag() {
  const canvas = $("histogram");
  let x0 = null;
  const x = (e) => Math.min(Math.max(0, e.clientX - canvas.getBoundingClientRect().left), canvas.clientWidth);
  canvas.addEventListener("dblclick", () => {
    state.from = state.to = "";
    showInputs();
    applySelection(true);
  });
  canvas.addEventListener("mousedown", (e) => { if (state.histogram) { x0 = x(e); e.preventDefault(); } });
  window.addEventListener("mousemove", (e) => { if (x0 !== null) drawHistogram(x0, x(e)); });
  window.addEventListener("mouseup", (e) => {
    if (x0 === null) return;
    const x1 = x(e), a = Math.min(x0, x1), b = Math.max(x0, x1);
    x0 = null;
    drawHistogram();
    if (b - a < 3) return;
    const h = state.histogram, w = canvas.clientWidth;
    state.from = offsetText(Math.floor(a / w * h.span), h.ticks_per_second);
    state.to = offsetText(Math.ceil(b / w * h.span), h.ticks_per_second);
    showInputs();
    applySelection(true);
  });
}

// -- keys and controls ------------------------------------------------------------------------

function onKey(e) {
  const inInput = e.target instanceof HTMLInputElement;
  if (e.key === "/" && !inInput) {
    e.preventDefault();
    $("filter").focus();
    $("filter").select();
    return;
  }
  if (e.key === "Escape") $("columns-menu").hidden = true;
  if (inInput) {
    if (e.target.type === "checkbox") return;
    if (e.key === "Enter") { readInputs(); applySelection(true); }
    else if (e.key === "Escape") { e.target.blur(); $("scroller").focus(); }
    return;
  }
  const page = visibleRows();
  const moves = {ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page};
  const from = state.selPos < 0 ? state.first - 1 : state.selPos;
  if (e.key in moves) select(state.selPos < 0 && moves[e.key] < 0 ? state.first : from + moves[e.key]);
  else if (e.key === "Home") select(0);
  else if (e.key === "End") select(state.total - 1);
  else return;
  e.preventDefault();
}

function readInputs() {
  state.filter = $("filter").value.trim();
  state.from = $("from").value.trim();
  state.to = $("to").value.trim();
  state.profiling = $("profiling").checked;
}

async function start() {
  state.info = await api("info");
  state.columns = state.info.default_columns.slice();
  readHash();
  $("capture-name").textContent = state.info.path + " · " +
    state.info.event_count.toLocaleString() + " events · " +
    (Object.fromEntries(state.info.info)["Time zone"] || "");
  document.title = state.info.path.split("/").pop() + " — vantrel-reader";
  showInputs();
  buildHeader();
  buildColumnsMenu();
  $("scroller").addEventListener("scroll", onScroll);
  // The wheel moves by rows, also where the scrollbar stands for many rows a pixel.
  $("scroller").addEventListener("wheel", (e) => {
    if (Math.abs(e.deltaY) < Math.abs(e.deltaX)) return;
    e.preventDefault();
    const lines = e.deltaMode === 1 ? e.deltaY : e.deltaMode === 2 ? e.deltaY * visibleRows() : e.deltaY / ROW_HEIGHT;
    setFirst(state.first + (lines > 0 ? Math.ceil(lines) : Math.floor(lines)));
  }, {passive: false});
  $("event-rows").addEventListener("mousedown", (e) => {
    const tr = e.target.closest("tr");
    if (tr) { select(Number(tr.dataset.pos)); $("scroller").focus(); }
  });
  document.addEventListener("keydown", onKey);
  $("apply").addEventListener("click", () => { readInputs(); applySelection(true); });
  $("clear").addEventListener("click", () => {
    state.filter = state.from = state.to = "";
    setActiveProcess(null);
    showInputs();
    applySelection(true);
  });
  $("profiling").addEventListener("change", () => { readInputs(); applySelection(true); });
  $("columns-button").addEventListener("click", (e) => {
    $("columns-menu").hidden = !$("columns-menu").hidden;
    e.stopPropagation();
  });
  // A click elsewhere closes the column menu.
  document.addEventListener("click", (e) => {
    if (!$("columns-menu").contains(e.target)) $("columns-menu").hidden = true;
  });
  $("filter").maxLength = state.info.limits.filter_length;
  window.addEventListener("resize", () => {
    layout();
    showProcesses();
    setFirst(state.first);
    drawHistogram();
  });
  setupHistogramDrag();
  // An address edited by hand (the page's own changes replace it silently).
  window.addEventListener("hashchange", () => {
    readHash();
    showInputs();
    buildHeader();
    buildColumnsMenu();
    applySelection(true);
  });
  loadProcesses().catch((e) => { $("process-tree").textContent = e.message; });
  await applySelection(true);
  $("scroller").focus();
}

start().catch((e) => { $("status").textContent = "Cannot start: " + e.message; });
