"""A first look at a capture: machine, processes, some events, a filter.

    python3 demo/demo.py [CAPTURE]     (default: the committed sample capture)
"""

import os
import sys

import _pml_core

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CAPTURE = os.path.join(HERE, "..", "samples", "sample.pml")
COLUMNS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]


def show_rows(reader, indices):
    for row in reader.read_events_batch(indices, COLUMNS, 0):
        print("  #%-5d %s  %-14s %6d  %-28s %-55s %-16s %s" % (
            row["event_index"], row["timestamp"], row["process_name"], row["pid"],
            row["operation"], row["path"][:55], row["result"], row["detail"]))


def main(path):
    reader = _pml_core.VantrelReaderCore(path)
    print("Capture: %s" % path)
    for key, value in sorted(reader.system_details().items()):
        print("  %-18s %s" % (key + ":", value))
    print("Events: %d" % reader.event_count)

    print("\nProcesses:")
    print("  %6s %6s %6s  %-14s %7s  %s" % ("index", "pid", "ppid", "name", "modules", "command line"))
    for p in reader.processes(0):
        modules = reader.process_modules(p["process_index"])
        print("  %6d %6d %6d  %-14s %7d  %s" % (p["process_index"], p["pid"], p["parent_pid"],
                                              p["process_name"], len(modules), p["command_line"]))

    print("\nFirst events:")
    show_rows(reader, list(range(min(8, reader.event_count))))

    tree = {"OR": [["event_class", "is", "Network"], ["operation", "regex", "^Reg"]]}
    matches = reader.filter_events(tree, 0)
    print("\nFilter %s: %d events, the first of them:" % (tree, len(matches)))
    show_rows(reader, matches[:8])
    reader.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_CAPTURE)
