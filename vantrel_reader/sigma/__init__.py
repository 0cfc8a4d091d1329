"""Detection rules (the Sigma format) run over captures by the native scan.

    from vantrel_reader.sigma import load_rules
    rules = load_rules(["rules/"])          # compiled once
    with vantrel_reader.open("a.pml") as capture:
        found = capture.sigma(rules)
    found.matches    # one row per rule and event
    found.summary    # one row per rule that matched

Each rule is turned by a pysigma backend (backend.py) into one of the
reader's filter trees, its log source's field names mapped by a processing
pipeline (mapping.py). Rules are grouped by log source; each group is
scanned once with the OR of its rules, and each rule is then tested only on
the ranges of events that group scan found. A rule that cannot run (invalid
YAML or rule, a field captures do not record, a correlation, a regex that
needs too much work) is kept as a Problem with its file and reason.

Needs the [sigma] extra (pysigma); `import vantrel_reader` does not import
this package.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Tuple,
                    Union)

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import yaml

try:
    from sigma.collection import SigmaCollection
    from sigma.correlations import SigmaCorrelationRule
    from sigma.exceptions import SigmaError
    from sigma.rule import SigmaRule
except ImportError as e:
    raise ImportError("vantrel_reader.sigma needs pysigma: pip install "
                      "'vantrel-reader-core[sigma]' (%s)" % e) from None

from . import backend as _backend
from . import mapping

if TYPE_CHECKING:
    from ..capture import Capture

_YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
LEVELS = ("informational", "low", "medium", "high", "critical")
# Candidate events are split into at most this many ranges for each rule's
# own test: the rule's scan reads only those ranges.
MAX_RANGES = 16
# Room the run's own nodes take above a rule's tree (group OR, the log
# source, the range).
_TREE_ROOM = 4
_MAX_TREE_DEPTH = 500

MATCH_SCHEMA = pa.schema([
    ("rule", pa.string()), ("rule_id", pa.string()), ("level", pa.string()),
    ("status", pa.string()), ("tags", pa.list_(pa.string())), ("capture", pa.string()),
    ("event_index", pa.int64()), ("time", pa.string()), ("process_name", pa.string()),
    ("pid", pa.int64())])
"""The columns of Detections.matches."""

SUMMARY_SCHEMA = pa.schema([
    ("rule", pa.string()), ("rule_id", pa.string()), ("level", pa.string()),
    ("matches", pa.int64()), ("first_time", pa.string()), ("last_time", pa.string()),
    ("processes", pa.list_(pa.string()))])
"""The columns of Detections.summary."""


@dataclass
class Rule:
    """A rule compiled into a filter tree for one log source."""

    title: str
    id: Optional[str]
    level: Optional[str]
    status: Optional[str]
    tags: List[str]
    path: str
    source: str
    tree: Any


@dataclass
class Problem:
    """A rule (or rule file) that does not run, and why."""

    path: str
    title: Optional[str]
    reason: str

    def __str__(self) -> str:
        who = "%s: %s" % (self.path, self.title) if self.title else self.path
        return "%s: %s" % (who, self.reason)


@dataclass
class RuleSet:
    """Rules loaded and compiled once, to run over any number of captures."""

    rules: List[Rule] = field(default_factory=list)
    problems: List[Problem] = field(default_factory=list)
    other_sources: Dict[str, int] = field(default_factory=dict)
    """Rules of log sources captures do not record: log source -> rules."""

    def other_sources_line(self) -> Optional[str]:
        """One line naming the rules of other log sources, None without any."""
        if not self.other_sources:
            return None
        total = sum(self.other_sources.values())
        parts = ", ".join("%s %d" % (k, n) for k, n in sorted(self.other_sources.items()))
        return "%d rule(s) not applicable: log sources captures do not record (%s)" % (
            total, parts)

    def select(self, min_level: Optional[str] = None,
               filters: Sequence[str] = ()) -> RuleSet:
        """The rules at min_level or above that pass every filter: tag:T
        (a tag, or a tag that starts with T.), level:L, status:S."""
        checks = [parse_rule_filter(f) for f in filters]
        floor = LEVELS.index(min_level) if min_level else 0
        keep = []
        for rule in self.rules:
            if floor and (rule.level not in LEVELS or LEVELS.index(rule.level) < floor):
                continue
            if all(_passes(rule, key, value) for key, value in checks):
                keep.append(rule)
        return RuleSet(keep, list(self.problems), dict(self.other_sources))


def parse_rule_filter(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition(":")
    key = key.strip().lower()
    if not sep or key not in ("tag", "level", "status") or not value.strip():
        raise ValueError("a rule filter is tag:TAG, level:LEVEL or status:STATUS, not '%s'"
                         % text)
    return key, value.strip().lower()


def _passes(rule: Rule, key: str, value: str) -> bool:
    if key == "tag":
        return any(t.lower() == value or t.lower().startswith(value + ".") for t in rule.tags)
    return ((rule.level if key == "level" else rule.status) or "").lower() == value


# -- loading ----------------------------------------------------------------

PathLike = Union[str, "os.PathLike[str]"]


def rule_files(paths: Union[PathLike, Iterable[PathLike]]) -> List[str]:
    """The YAML files of `paths` (files, or directories searched recursively),
    sorted within each directory. FileNotFoundError for a path that does not
    exist."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files: List[str] = []
    for p in paths:
        path = os.fspath(p)
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                dirs.sort()
                files += [os.path.join(root, n) for n in sorted(names)
                          if n.lower().endswith((".yml", ".yaml"))]
        elif os.path.exists(path):
            files.append(path)
        else:
            raise FileNotFoundError(2, "No such file or directory", path)
    return files


def load_rules(paths: Union[PathLike, Iterable[PathLike]]) -> RuleSet:
    """Loads and compiles the rules of YAML files or directories of them.

    A file that is not valid YAML or holds an invalid rule is kept as a
    Problem naming its path and the reason; the other rules still load. So
    are rules that need a field captures do not record, correlation rules,
    and (counted by log source) rules of log sources captures do not
    record."""
    ruleset = RuleSet()
    sigma_backend = _backend.VantrelBackend(mapping.pipeline())
    for path in rule_files(paths):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            # libyaml's loader when present: reading the YAML is most of the
            # time of loading thousands of rules.
            documents = list(yaml.load_all(text, Loader=_YAML_LOADER))
            collection = SigmaCollection.from_dicts(documents, collect_errors=True)
        except (OSError, UnicodeDecodeError) as e:
            ruleset.problems.append(Problem(path, None, "cannot be read: %s" % e))
            continue
        except (SigmaError, ValueError, yaml.YAMLError) as e:
            ruleset.problems.append(Problem(path, None, "invalid: %s" % _one_line(e)))
            continue
        # A rule's own errors are reported with its title, below.
        told = {str(e) for r in collection.rules for e in getattr(r, "errors", [])}
        for error in collection.errors:
            if str(error) not in told:
                ruleset.problems.append(Problem(path, None, "invalid: %s" % _one_line(error)))
        for rule in collection.rules:
            _add(ruleset, sigma_backend, rule, path)
    return ruleset


def _one_line(e: object) -> str:
    return " ".join(str(e).split())


def _add(ruleset: RuleSet, sigma_backend: _backend.VantrelBackend, rule: Any,
         path: str) -> None:
    title = getattr(rule, "title", None) or None
    if isinstance(rule, SigmaCorrelationRule):
        ruleset.problems.append(Problem(path, title, "correlation rules are not supported yet"))
        return
    if not isinstance(rule, SigmaRule):
        return
    if rule.errors:
        ruleset.problems.append(Problem(path, title, "invalid rule: %s"
                                        % _one_line(rule.errors[0])))
        return
    source = mapping.source_of(rule)
    if source is None:
        ls = rule.logsource
        label = "/".join(x for x in (ls.product, ls.category, ls.service) if x) or "none"
        ruleset.other_sources[label] = ruleset.other_sources.get(label, 0) + 1
        return
    tree, why = _backend.convert(sigma_backend, rule)
    if why is None and _backend.depth(tree) > _MAX_TREE_DEPTH - _TREE_ROOM:
        why = "its condition nests deeper than the reader's filters allow"
    if why is not None:
        ruleset.problems.append(Problem(path, title, _one_line(why)))
        return
    ruleset.rules.append(Rule(
        title=title or "", id=str(rule.id) if rule.id else None,
        level=rule.level.name.lower() if rule.level else None,
        status=rule.status.name.lower() if rule.status else None,
        tags=[str(t) for t in rule.tags], path=path, source=source, tree=tree))


# -- running ----------------------------------------------------------------

@dataclass
class Detections:
    """What a run found in one capture (or several, see combine)."""

    matches: pa.Table
    """One row per rule and matching event (MATCH_SCHEMA), by capture, rule
    order and event index."""
    problems: List[Problem]
    """Rules that could not run: the rule set's, and those that failed on
    this capture (a regex that needs too much work)."""
    other_sources: Dict[str, int]

    @property
    def summary(self) -> pa.Table:
        """One row per rule that matched (SUMMARY_SCHEMA): matches, first and
        last time, and the distinct process names, sorted."""
        return summarize(self.matches)


def summarize(matches: pa.Table) -> pa.Table:
    if matches.num_rows == 0:
        return SUMMARY_SCHEMA.empty_table()
    grouped = matches.group_by(["rule", "rule_id", "level"], use_threads=False).aggregate([
        ("event_index", "count"), ("time", "min"), ("time", "max"),
        ("process_name", "distinct")])
    processes = pa.array([sorted(x for x in names if x is not None)
                          for names in grouped.column("process_name_distinct").to_pylist()],
                         pa.list_(pa.string()))
    table = pa.table([grouped.column("rule"), grouped.column("rule_id"), grouped.column("level"),
                      grouped.column("event_index_count"), grouped.column("time_min"),
                      grouped.column("time_max"), processes], schema=SUMMARY_SCHEMA)
    order = pc.sort_indices(table, [("matches", "descending"), ("rule", "ascending")])
    return table.take(order)


def _ranges(candidates: np.ndarray, limit: int = MAX_RANGES) -> List[Tuple[int, int]]:
    """At most `limit` ranges that hold every candidate (sorted indices),
    split at the widest gaps."""
    if len(candidates) == 0:
        return []
    gaps = np.diff(candidates)
    cuts = np.sort(np.argsort(gaps)[::-1][:limit - 1]) if len(gaps) else np.array([], int)
    cuts = cuts[gaps[cuts] > 1] if len(cuts) else cuts
    starts = [0] + [int(c) + 1 for c in cuts]
    ends = [int(c) for c in cuts] + [len(candidates) - 1]
    return [(int(candidates[s]), int(candidates[e])) for s, e in zip(starts, ends)]


def _scan(capture: Capture, tree: Any) -> np.ndarray:
    return np.asarray(capture.core.filter_events_array(tree, capture.tz_offset, 0))


def _scan_rule(capture: Capture, selector: Any, rule: Rule,
               ranges: List[Tuple[int, int]]) -> np.ndarray:
    found = [_scan(capture, _backend.all_of([["event_index", ">=", lo], ["event_index", "<=", hi],
                                             selector, rule.tree]))
             for lo, hi in ranges]
    return np.concatenate(found) if found else np.array([], np.int64)


def _regexes(tree: Any) -> List[str]:
    """The patterns of a tree's regex leaves."""
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            for kind, children in node.items():
                stack.extend(children if kind != "NOT" else [children])
        elif isinstance(node, list) and len(node) == 3 and node[1] == "regex":
            out.append(str(node[2]))
    return out


def _group_scan(capture: Capture, selector: Any, members: List[Rule], name: str,
                problems: List[Problem]
                ) -> Tuple[Optional[List[Tuple[int, int]]], List[Rule]]:
    """The ranges of the events a log source's rules may match, found by one
    scan, and the rules still to run. A rule whose regex the scan names as
    needing too much work is reported and left out, and the scan run again;
    another fault gives no ranges: each rule then runs on its own."""
    while members:
        try:
            candidates = _scan(capture, _backend.all_of([selector, _backend.any_of(
                [r.tree for r in members])]))
            return _ranges(candidates), members
        except RuntimeError as e:
            message = str(e)
            costly = [r for r in members if any("'%s'" % p in message for p in _regexes(r.tree))]
            if not costly:
                return None, members
            for rule in costly:
                problems.append(Problem(rule.path, rule.title, "not run on %s: %s"
                                        % (name, _one_line(message))))
            left_out = {id(r) for r in costly}
            members = [r for r in members if id(r) not in left_out]
        except ValueError:
            return None, members
    return [], members


def run(capture: Capture, rules: Union[RuleSet, PathLike, Iterable[PathLike]],
        name: Optional[str] = None) -> Detections:
    """Runs the rules over the capture (see Capture.sigma)."""
    ruleset = rules if isinstance(rules, RuleSet) else load_rules(rules)
    if name is None:
        name = capture_name(capture.path)
    problems = list(ruleset.problems)
    groups: Dict[str, List[Rule]] = {}
    for rule in ruleset.rules:
        groups.setdefault(rule.source, []).append(rule)
    found: List[Tuple[Rule, np.ndarray]] = []
    for source, members in groups.items():
        selector = mapping.SOURCES[source][0]
        ranges, members = _group_scan(capture, selector, members, name, problems)
        for rule in members:
            try:
                hits = (_scan_rule(capture, selector, rule, ranges) if ranges is not None
                        else _scan(capture, _backend.all_of([selector, rule.tree])))
            except (RuntimeError, ValueError) as e:
                problems.append(Problem(rule.path, rule.title, "not run on %s: %s"
                                        % (name, _one_line(e))))
                continue
            if len(hits):
                found.append((rule, hits))
    return Detections(_match_table(capture, name, found), problems, dict(ruleset.other_sources))


def capture_name(path: str) -> str:
    base = os.path.basename(path)
    return base[:-4] if base.lower().endswith(".pml") else base


def _match_table(capture: Capture, name: str, found: List[Tuple[Rule, np.ndarray]]) -> pa.Table:
    if not found:
        return MATCH_SCHEMA.empty_table()
    every = np.unique(np.concatenate([hits for _, hits in found]))
    rows = capture.read(every, ["timestamp", "process_name", "pid"], typed=False)
    times = rows.column("timestamp").to_pylist()
    processes = rows.column("process_name").to_pylist()
    pids = rows.column("pid").to_pylist()
    columns: Dict[str, List[Any]] = {f.name: [] for f in MATCH_SCHEMA}
    for rule, hits in found:
        at = np.searchsorted(every, hits)
        n = len(hits)
        columns["rule"] += [rule.title] * n
        columns["rule_id"] += [rule.id] * n
        columns["level"] += [rule.level] * n
        columns["status"] += [rule.status] * n
        columns["tags"] += [rule.tags] * n
        columns["capture"] += [name] * n
        columns["event_index"] += [int(i) for i in hits]
        columns["time"] += [times[i] for i in at]
        columns["process_name"] += [processes[i] for i in at]
        columns["pid"] += [pids[i] for i in at]
    return pa.table(columns, schema=MATCH_SCHEMA)


def combine(results: Sequence[Detections]) -> Detections:
    """The detections of several captures as one (problems kept once)."""
    problems: List[Problem] = []
    seen = set()
    for r in results:
        for p in r.problems:
            if str(p) not in seen:
                seen.add(str(p))
                problems.append(p)
    other = results[0].other_sources if results else {}
    tables = [r.matches for r in results] or [MATCH_SCHEMA.empty_table()]
    return Detections(pa.concat_tables(tables), problems, dict(other))


__all__ = ["load_rules", "run", "RuleSet", "Rule", "Problem", "Detections", "LEVELS",
           "MATCH_SCHEMA", "SUMMARY_SCHEMA", "combine", "rule_files", "parse_rule_filter"]
