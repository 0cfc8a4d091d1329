"""Times detection rules over a large capture against one `path contains` scan.

    python3 benchmarks/sigma_rules.py [CAPTURE] [--events N] [--rules R] [--keep DIR]

Generates R rules (default 2,000) from the modifiers and fields the sigma
command maps, in about the proportions of the public Windows rules: two
thirds process starts, the rest registry writes, file writes, image loads
and network connections. Without CAPTURE, synthesizes one of N events
(default 10 million, see synthesize_capture.py). Prints the time to compile
the rules (load_rules), the time of the run over the capture, the time of
one `path contains` scan of the same capture measured in the same run,
their ratio against TARGET_RATIO, and the peak resident memory.
"""

import argparse
import os
import random
import resource
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

TARGET_RATIO = 10.0
TARGET_COMPILE_SECONDS = 5.0

WORDS = ["powershell", "rundll32", "regsvr32", "mshta", "certutil", "bitsadmin", "wmic",
         "schtasks", "vssadmin", "bcdedit", "whoami", "net1", "curl", "msiexec", "cscript",
         "wscript", "installutil", "procdump", "7z", "rar", "psexec", "sdelete", "nltest"]
FLAGS = ["-enc", "-nop", "/c", "-w hidden", "/create", "delete shadows", "-urlcache",
         "/transfer", "-decode", "/s", "javascript:", "sekurlsa", "-ma lsass"]
KEYS = ["\\CurrentVersion\\Run\\", "\\Services\\", "\\Image File Execution Options\\",
        "\\Windows Defender\\", "\\Policies\\System\\", "\\Winlogon\\", "\\AppInit_DLLs",
        "\\Environment\\", "\\Control\\Lsa\\"]
EXTS = [".ps1", ".vbs", ".hta", ".bat", ".dll", ".scr", ".lnk", ".js", ".exe"]


def detection(rng, k):
    """(log source, detection lines) of rule k."""
    roll = rng.random()
    w1, w2 = rng.choice(WORDS), rng.choice(FLAGS)
    if roll < 0.66:
        form = k % 6
        if form == 0:
            body = ["sel:", "    Image|endswith: '\\%s.exe'" % w1,
                    "    CommandLine|contains: '%s'" % w2]
        elif form == 1:
            body = ["sel:", "    CommandLine|contains|all:", "        - '%s'" % w1,
                    "        - '%s'" % w2]
        elif form == 2:
            body = ["sel:", "    CommandLine|windash|contains: ' -%s%d '" % (w1, k)]
        elif form == 3:
            body = ["sel:", "    CommandLine|re: '%s.*%s%d'" % (w1, w1, k)]
        elif form == 4:
            body = ["sel:", "    Image: 'C:\\Windows\\\\*\\%s%d.exe'" % (w1, k)]
        else:
            body = ["sel:", "    Image|endswith:"] + ["        - '\\%s%d.exe'" % (w, k)
                                                      for w in rng.sample(WORDS, 5)]
        return "process_creation", body + [
            "filter:", "    User|startswith: 'NT AUTHORITY'", "condition: sel and not filter"]
    if roll < 0.80:
        return "registry_set", ["sel:", "    TargetObject|contains: '%s'" % rng.choice(KEYS),
                                "    Details|contains: '%s%d'" % (w1, k), "condition: sel"]
    if roll < 0.90:
        return "file_event", ["sel:", "    TargetFilename|endswith: '%s%d%s'"
                              % (w1, k, rng.choice(EXTS)), "condition: sel"]
    if roll < 0.96:
        return "image_load", ["sel:", "    ImageLoaded|endswith: '\\%s%d.dll'" % (w1, k),
                              "condition: sel"]
    return "network_connection", ["sel:", "    DestinationPort: %d" % (1024 + k),
                                  "    Image|endswith: '\\%s.exe'" % w1, "condition: sel"]


def write_rules(directory, count, seed=1):
    rng = random.Random(seed)
    for k in range(count):
        source, lines = detection(rng, k)
        text = ("title: generated rule %d\nstatus: test\nlevel: high\n"
                "logsource: {product: windows, category: %s}\ndetection:\n%s\n"
                % (k, source, "\n".join("    " + line for line in lines)))
        with open(os.path.join(directory, "r%05d.yml" % k), "w") as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("capture", nargs="?")
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--rules", type=int, default=2000)
    ap.add_argument("--keep", help="directory for the generated rules and capture")
    args = ap.parse_args()

    import vantrel_reader
    from vantrel_reader.sigma import load_rules

    work = args.keep or tempfile.mkdtemp(prefix="sigma-bench-")
    rules_dir = os.path.join(work, "rules")
    os.makedirs(rules_dir, exist_ok=True)
    write_rules(rules_dir, args.rules)
    path = args.capture
    if path is None:
        import synthesize_capture

        path = os.path.join(work, "bench.pml")
        if not os.path.exists(path):
            synthesize_capture.synthesize(path, args.events)
    t = time.perf_counter()
    rules = load_rules(rules_dir)
    compile_s = time.perf_counter() - t
    with vantrel_reader.open(path) as capture:
        t = time.perf_counter()
        capture.core.filter_events_array(["path", "contains", "no such text"], 0, 0)
        scan_s = time.perf_counter() - t
        t = time.perf_counter()
        found = capture.sigma(rules)
        run_s = time.perf_counter() - t
        events = capture.event_count
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    ratio = run_s / scan_s if scan_s else float("inf")
    print("capture: %s (%d events)" % (path, events))
    print("rules: %d compiled, %d not run" % (len(rules.rules), len(rules.problems)))
    print("compile: %.2f s (target %.1f s)" % (compile_s, TARGET_COMPILE_SECONDS))
    print("one path contains scan: %.3f s" % scan_s)
    print("rules over the capture: %.3f s, %d matches" % (run_s, found.matches.num_rows))
    print("ratio: %.1f (target at most %.1f)" % (ratio, TARGET_RATIO))
    print("peak resident memory: %.0f MiB" % peak_mib)


if __name__ == "__main__":
    main()
