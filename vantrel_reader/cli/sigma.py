"""sigma RULES... --captures CAPTURES...: detection rules over captures."""

from __future__ import annotations

import argparse
import io
import json
import sys
from typing import Any, Dict, List, Sequence

from . import common
from .reports import aligned, print_csv, print_json, print_lines

HELP = "Run detection rules (Sigma YAML files or directories) over captures."
DESCRIPTION = HELP + """

Each rule is compiled once into the reader's filters and run by the native
scan: rules are grouped by log source, each group is scanned once, and each
rule is tested on the events its group found. Rules that cannot run (invalid
YAML or rule, a field captures do not record, a correlation) are named on
standard error with their file and reason; the others still run."""
EPILOG = """\
log sources and fields:
  process_creation (the new process's Process Start event): Image,
    CommandLine, CurrentDirectory, User, IntegrityLevel, ProcessId, Company,
    Description, FileVersion
  file_event (CreateFile that created, overwrote or superseded a file),
    file_access, file_delete, file_rename: TargetFilename (SourceFilename of
    a rename), Image, CommandLine, User
  registry_set, registry_add, registry_delete, registry_event: TargetObject
    (HKLM\\..., HKU\\<SID>\\... also as HKCU\\...), Details (DWORD (0x...),
    QWORD (0x...), texts), EventType, Image
  image_load, driver_load: ImageLoaded, Image
  network_connection: DestinationIp, DestinationHostname, DestinationPort,
    SourceIp, SourcePort (as the endpoints show them: a host the capture
    names shows its name), Protocol, Initiated, Image
  process_termination: Image, ProcessId, User
examples:
  vantrel-reader sigma rules/windows/ --captures run.pml
  vantrel-reader sigma my_rule.yml --captures 'captures/*.pml' --min-level high
"""
FORMATS = ("table", "json", "jsonl", "csv")
MATCH_COLUMNS = ("rule", "rule_id", "level", "status", "tags", "capture", "event_index",
                 "time", "process_name", "pid")
SUMMARY_COLUMNS = ("rule", "rule_id", "level", "matches", "first_time", "last_time",
                   "processes")


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("rules", metavar="RULES", nargs="+",
                   help="rule files (.yml, .yaml) or directories of them (searched "
                        "recursively)")
    p.add_argument("--captures", metavar="CAPTURE", nargs="+", required=True,
                   help="capture files (.pml), globs or directories of them")
    p.add_argument("--salvage", action="store_true",
                   help="read captures cut short (see the events command)")
    common.add_format(p, FORMATS, "table (default: the matches, then a summary per rule), "
                                  "json (matches and summary), jsonl (one match a line) "
                                  "or csv (one match a row)")
    p.add_argument("--min-level", choices=("informational", "low", "medium", "high",
                                           "critical"),
                   help="only rules of this level or above")
    p.add_argument("--rule-filter", action="append", default=[], metavar="KEY:VALUE",
                   help="only rules with a tag (tag:attack.t1059 also takes its "
                        "sub-techniques), a level (level:high) or a status "
                        "(status:stable); given more than once, every filter must hold")
    common.add_tz(p)


def _note(text: str) -> None:
    sys.stderr.write("%s: note: %s\n" % (common.PROG, " ".join(text.split())))


def _cell(value: Any) -> Any:
    if isinstance(value, list):
        return ", ".join(value)
    return "" if value is None else value


def run(args: argparse.Namespace) -> None:
    try:
        from .. import sigma
    except ImportError as e:
        raise common.CliError(str(e)) from None
    try:
        ruleset = sigma.load_rules(args.rules)
        ruleset = ruleset.select(args.min_level, args.rule_filter)
    except FileNotFoundError as e:
        raise common.CliError("%s: %s" % (e.filename, e.strerror)) from None
    except ValueError as e:
        raise common.CliError(str(e)) from None
    results = []
    for path in args.captures:
        with common.open_capture(path, args.salvage, args.tz) as capture:
            results.append(sigma.run(capture, ruleset))
    found = sigma.combine(results)
    for problem in found.problems:
        _note(str(problem))
    line = ruleset.other_sources_line()
    if line:
        _note(line)
    _note("%d rule(s) run over %d capture(s)" % (len(ruleset.rules), len(args.captures)))
    matches = found.matches.to_pylist()
    summary = found.summary.to_pylist()
    fmt = args.format or "table"
    if fmt == "json":
        print_json({"matches": matches, "summary": summary,
                    "problems": [{"path": p.path, "rule": p.title, "reason": p.reason}
                                 for p in found.problems]})
    elif fmt == "jsonl":
        out = io.StringIO()
        for m in matches:
            out.write(json.dumps(m, ensure_ascii=False) + "\n")
        sys.stdout.write(out.getvalue())
    elif fmt == "csv":
        print_csv([MATCH_COLUMNS] + [[_cell(m[c]) for c in MATCH_COLUMNS] for m in matches])
    else:
        print_lines(_table(matches, summary))


def _table(matches: Sequence[Dict[str, Any]], summary: Sequence[Dict[str, Any]]) -> List[str]:
    if not matches:
        return ["No detections."]
    shown = ("level", "rule", "capture", "event_index", "time", "process_name", "pid", "tags")
    lines = aligned([list(shown)] + [[_cell(m[c]) for c in shown] for m in matches])
    lines += ["", "Summary (%d rule(s) matched):" % len(summary)]
    lines += aligned([list(SUMMARY_COLUMNS)] + [[_cell(s[c]) for c in SUMMARY_COLUMNS]
                                                for s in summary], indent="  ")
    return lines
