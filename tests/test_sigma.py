"""Detection rules over captures: rules written for these tests, run over a
capture whose events each rule should find are known by construction."""

import json
import os
import textwrap

import pytest

pytest.importorskip("sigma")

import fs_details as fs  # noqa: E402
import pml_writer as w  # noqa: E402
import registry_details as reg  # noqa: E402
from conftest import REAL_CAPTURE  # noqa: E402
from test_cli import T0, run  # noqa: E402

import vantrel_reader  # noqa: E402
from vantrel_reader import sigma  # noqa: E402

MS = 10 ** 4
HKLM_RUN = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"
USER = "\\REGISTRY\\USER\\S-1-5-21-1000"
CMD = "C:\\Windows\\System32\\cmd.exe"
PS = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
APP = "C:\\app\\app.exe"
# What the encoded command line hides: "IEX (whoami)" in UTF-16LE, base64.
ENCODED = "SQBFAFgAIAAoAHcAaABvAGEAbQBpACkA"

# The events of the capture, in order: (name, what it is).
EVENTS = [
    "start_cmd",        # 0 Process Start of cmd.exe (pid 100)
    "start_ps",         # 1 Process Start of powershell (pid 200)
    "start_app",        # 2 Process Start of app.exe (pid 300)
    "create_cmd",       # 3 Process Create (the parent's view): not a process start
    "file_created",     # 4 CreateFile that created evil.ps1
    "file_opened",      # 5 CreateFile that opened evil.ps1: not a file event
    "file_deleted",     # 6 SetDispositionInformationFile delete gone.txt
    "file_kept",        # 7 SetDispositionInformationFile keep kept.txt
    "file_renamed",     # 8 SetRenameInformationFile a.txt -> renamed.txt
    "reg_run",          # 9 RegSetValue HKLM Run\Updater (text)
    "reg_dword",        # 10 RegSetValue HKU\SID\...\DisableAntiSpyware DWORD 1
    "reg_created",      # 11 RegCreateKey of a new key
    "reg_deleted",      # 12 RegDeleteKey
    "load_amsi",        # 13 Load Image amsi.dll in powershell
    "load_driver",      # 14 Load Image of a driver in System
    "tcp_connect",      # 15 TCP Connect 10.0.0.7:50001 -> 192.168.1.20:4444 (powershell)
    "udp_send",         # 16 UDP Send 10.0.0.7:50002 -> 8.8.8.8:53 (app)
    "exit_cmd",         # 17 Process Exit of cmd.exe
    "tcp_named",        # 18 TCP Connect to 10.9.9.9, named update.example.com (app)
    "delete_on_close",  # 19 CreateFile of C:\Temp\tmp.txt, deleted when closed (app)
    "delete_failed",    # 20 SetDispositionInformationFile delete of C:\Temp\locked.txt: denied
]
AT = {name: i for i, name in enumerate(EVENTS)}


def build_capture():
    c = w.Capture()
    c.add_process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM",
                  integrity="System")
    c.add_process(2, pid=100, parent_pid=4, process_name="cmd.exe", image_path=CMD,
                  command_line="cmd.exe /c whoami", user="DESKTOP\\ana", integrity="High",
                  company="Microsoft Corporation")
    c.add_process(3, pid=200, parent_pid=100, process_name="powershell.exe", image_path=PS,
                  command_line="powershell.exe -nop -enc " + ENCODED,
                  user="NT AUTHORITY\\SYSTEM", integrity="System")
    c.add_process(4, pid=300, parent_pid=100, process_name="app.exe", image_path=APP,
                  command_line="app.exe --mode=fast", user="DESKTOP\\ana", integrity="Medium")
    events = []

    def add(pi, cls, op, detail, extra=None, result=0):
        events.append(dict(process_index=pi, event_class=cls, operation=op, detail=detail,
                           extra=extra, result=result))

    add(2, w.EC_PROCESS, 7, w.process_start_detail(4, "cmd.exe /c whoami", "C:\\Users\\ana\\"))
    add(3, w.EC_PROCESS, 7, w.process_start_detail(100, "powershell.exe -nop -enc " + ENCODED,
                                                    "C:\\Windows\\"))
    add(4, w.EC_PROCESS, 7, w.process_start_detail(100, "app.exe --mode=fast", "C:\\app\\"))
    add(1, w.EC_PROCESS, 1, w.process_create_detail(100, CMD, "cmd.exe /c whoami"))
    evil = "C:\\Users\\ana\\AppData\\Local\\Temp\\evil.ps1"
    add(3, w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file(evil, 0x12019F, 2),
        fs.open_result_extra(2))
    add(3, w.EC_FILE_SYSTEM, fs.OP["CreateFile"], fs.create_file(evil, 0x12019F, 1),
        fs.open_result_extra(1))
    add(4, w.EC_FILE_SYSTEM, fs.OP["SetInformationFile"],
        fs.set_information("C:\\Temp\\gone.txt", fs.SUB["SetDispositionInformationFile"],
                           b"\x01"))
    add(4, w.EC_FILE_SYSTEM, fs.OP["SetInformationFile"],
        fs.set_information("C:\\Temp\\kept.txt", fs.SUB["SetDispositionInformationFile"],
                           b"\x00"))
    add(4, w.EC_FILE_SYSTEM, fs.OP["SetInformationFile"],
        fs.set_information("C:\\Temp\\a.txt", fs.SUB["SetRenameInformationFile"],
                           fs.rename_info("C:\\Temp\\renamed.txt")))
    add(4, w.EC_REGISTRY, reg.OP["RegSetValue"],
        reg.set_value(HKLM_RUN, reg.REG_SZ, 30, data=reg.sz(APP)))
    add(3, w.EC_REGISTRY, reg.OP["RegSetValue"],
        reg.set_value(USER + "\\Software\\Policies\\Microsoft\\Windows Defender"
                      "\\DisableAntiSpyware", reg.REG_DWORD, 4, 4), reg.dword(1))
    add(4, w.EC_REGISTRY, reg.OP["RegCreateKey"],
        reg.open_key(USER + "\\Software\\Vantrel\\New", 0xF003F, True), reg.open_extra(1))
    add(4, w.EC_REGISTRY, reg.OP["RegDeleteKey"],
        w.registry_path_detail(reg.OP["RegDeleteKey"], "\\REGISTRY\\MACHINE\\SOFTWARE\\Gone"))
    add(3, w.EC_PROCESS, 5, w.load_image_detail(0x7FF800000000, 0x1000,
                                                 "C:\\Windows\\System32\\amsi.dll"))
    add(1, w.EC_PROCESS, 5, w.load_image_detail(0xFFFFF80000000000, 0x1000,
                                                 "C:\\Windows\\System32\\drivers\\evil.sys"))
    add(3, w.EC_NETWORK, 5, w.network_detail("10.0.0.7", 50001, "192.168.1.20", 4444, True))
    add(4, w.EC_NETWORK, 2, w.network_detail("10.0.0.7", 50002, "8.8.8.8", 53, False, 40))
    add(2, w.EC_PROCESS, 2, w.process_exit_detail(0))
    c.add_hostname(bytes([10, 9, 9, 9]), "update.example.com")
    add(4, w.EC_NETWORK, 5, w.network_detail("10.0.0.7", 50003, "10.9.9.9", 443, True))
    add(4, w.EC_FILE_SYSTEM, fs.OP["CreateFile"],
        fs.create_file("C:\\Temp\\tmp.txt", 0x12019F, 1, 0x1000), fs.open_result_extra(1))
    add(4, w.EC_FILE_SYSTEM, fs.OP["SetInformationFile"],
        fs.set_information("C:\\Temp\\locked.txt", fs.SUB["SetDispositionInformationFile"],
                           b"\x01"), result=0xC0000022)
    for i, e in enumerate(events):
        c.add_event(tid=7, timestamp=T0 + i * MS, duration=100, **e)
    return c


@pytest.fixture(scope="module")
def capture_path(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("sigma") / "detect.pml")
    build_capture().write(path)
    return path


@pytest.fixture(scope="module")
def capture(capture_path):
    with vantrel_reader.open(capture_path) as c:
        yield c


def rule_text(category, detection, title="test rule", level="high", extra=""):
    body = textwrap.indent(textwrap.dedent(detection).strip(), "    ")
    return textwrap.dedent("""\
        title: %s
        id: 5d1a3e8c-0000-4000-8000-%012d
        status: test
        level: %s
        tags:
            - attack.execution
            - attack.t1059.001
        logsource:
            product: windows
            category: %s
        detection:
        %s
        """) % (title, abs(hash(title)) % 10 ** 12, level, category, body) + extra


def detect(capture, tmp_path, category, detection, name="rule.yml"):
    path = tmp_path / name
    path.write_text(rule_text(category, detection))
    rules = sigma.load_rules([path])
    found = capture.sigma(rules)
    return rules, found


def names_found(found):
    return sorted(EVENTS[i] for i in found.matches.column("event_index").to_pylist())


# -- each log source, each modifier and condition -------------------------------

CASES = [
    # log sources and their fields
    ("process_creation", "sel: {Image|endswith: '\\cmd.exe'}\ncondition: sel", ["start_cmd"]),
    ("process_creation", "sel: {CommandLine|contains: ' /c '}\ncondition: sel", ["start_cmd"]),
    ("process_creation", "sel: {CurrentDirectory: 'C:\\Windows\\'}\ncondition: sel",
     ["start_ps"]),
    ("process_creation", "sel: {User|startswith: 'DESKTOP\\'}\ncondition: sel",
     ["start_app", "start_cmd"]),
    ("process_creation", "sel: {IntegrityLevel: system}\ncondition: sel", ["start_ps"]),
    ("process_creation", "sel: {ProcessId: 300}\ncondition: sel", ["start_app"]),
    ("process_creation", "sel: {Company: Microsoft Corporation}\ncondition: sel",
     ["start_cmd"]),
    ("process_termination", "sel: {Image|endswith: 'cmd.exe'}\ncondition: sel", ["exit_cmd"]),
    ("file_event", "sel: {TargetFilename|endswith: '.ps1'}\ncondition: sel", ["file_created"]),
    ("file_access", "sel: {TargetFilename|endswith: '.ps1'}\ncondition: sel",
     ["file_created", "file_opened"]),
    ("file_delete", "sel: {TargetFilename|contains: '\\Temp\\'}\ncondition: sel",
     ["delete_on_close", "file_deleted"]),
    ("file_rename", "sel: {TargetFilename|endswith: 'renamed.txt', Image|endswith: app.exe}\n"
                    "condition: sel", ["file_renamed"]),
    ("registry_set", "sel: {TargetObject|startswith: 'HKLM\\SOFTWARE\\Microsoft\\Windows\\"
                     "CurrentVersion\\Run\\'}\ncondition: sel", ["reg_run"]),
    ("registry_set", "sel: {TargetObject|endswith: '\\DisableAntiSpyware', "
                     "Details: 'DWORD (0x00000001)'}\ncondition: sel", ["reg_dword"]),
    ("registry_set", "sel: {Details: 'DWORD (0x00000000)'}\ncondition: sel", []),
    ("registry_set", "sel: {Details|endswith: '\\app.exe'}\ncondition: sel", ["reg_run"]),
    ("registry_set", "sel: {TargetObject|startswith: 'HKU\\S-1-5-21-1000\\Software\\Policies'}"
                     "\ncondition: sel", ["reg_dword"]),
    ("registry_add", "sel: {TargetObject|contains: '\\Vantrel\\'}\ncondition: sel",
     ["reg_created"]),
    ("registry_delete", "sel: {TargetObject: 'HKLM\\SOFTWARE\\Gone'}\ncondition: sel",
     ["reg_deleted"]),
    ("registry_event", "sel: {EventType: [CreateKey, DeleteKey]}\ncondition: sel",
     ["reg_created", "reg_deleted"]),
    ("image_load", "sel: {ImageLoaded|endswith: '\\amsi.dll', Image|endswith: "
                   "'\\powershell.exe'}\ncondition: sel", ["load_amsi"]),
    ("image_load", "sel: {ImageLoaded|endswith: '.sys'}\ncondition: sel", ["load_driver"]),
    ("driver_load", "sel: {ImageLoaded|endswith: '.sys'}\ncondition: sel", ["load_driver"]),
    ("driver_load", "sel: {ImageLoaded|endswith: '.dll'}\ncondition: sel", []),
    ("network_connection", "sel: {DestinationPort: 4444}\ncondition: sel", ["tcp_connect"]),
    ("network_connection", "sel: {DestinationIp: 8.8.8.8, Protocol: udp}\ncondition: sel",
     ["udp_send"]),
    ("network_connection", "sel: {DestinationIp|cidr: 192.168.0.0/16}\ncondition: sel",
     ["tcp_connect"]),
    ("network_connection", "sel: {SourcePort: 50002, Initiated: 'true'}\ncondition: sel",
     ["udp_send"]),
    ("network_connection", "sel: {SourceIp|cidr: 10.0.0.0/8, DestinationIp: '8.8.*'}\n"
                           "condition: sel", ["udp_send"]),
    ("network_connection", "sel: {DestinationHostname|endswith: '.example.com'}\n"
                           "condition: sel", ["tcp_named"]),
    ("network_connection", "sel: {DestinationHostname: update.example.com, "
                           "DestinationPort: 443}\ncondition: sel", ["tcp_named"]),
    # modifiers and value forms
    ("process_creation", "sel: {CommandLine: 'cmd.exe /c whoami'}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {CommandLine: 'CMD.EXE /C WHOAMI'}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {CommandLine|cased: 'CMD.EXE /C WHOAMI'}\ncondition: sel", []),
    ("process_creation", "sel: {CommandLine|cased: 'cmd.exe /c whoami'}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {CommandLine|startswith: 'app'}\ncondition: sel", ["start_app"]),
    ("process_creation", "sel: {CommandLine|contains|all: [powershell, -nop]}\ncondition: sel",
     ["start_ps"]),
    ("process_creation", "sel: {CommandLine|contains|all: [powershell, whoami]}\n"
                         "condition: sel", []),
    ("process_creation", "sel: {CommandLine|windash|contains: ' -c '}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {CommandLine|windash|contains: ' /nop '}\ncondition: sel",
     ["start_ps"]),
    ("process_creation", "sel: {CommandLine|re: '-enc [A-Za-z0-9+/=]{20,}'}\ncondition: sel",
     ["start_ps"]),
    # re is case-sensitive unless |i is given
    ("process_creation", "sel: {CommandLine|re: 'WHOAMI$'}\ncondition: sel", []),
    ("process_creation", "sel: {CommandLine|re|i: 'WHOAMI$'}\ncondition: sel", ["start_cmd"]),
    ("process_creation", "sel: {CommandLine|base64offset|contains: 'IEX (whoami)'}\n"
                         "condition: sel", []),
    ("process_creation", "sel: {CommandLine|wide|base64offset|contains: 'IEX (whoami)'}\n"
                         "condition: sel", ["start_ps"]),
    ("process_creation", "sel: {ProcessId|gt: 100}\ncondition: sel", ["start_app", "start_ps"]),
    ("process_creation", "sel: {ProcessId|lte: 200}\ncondition: sel", ["start_cmd", "start_ps"]),
    ("process_creation", "sel: {ProcessId|lt: 100}\ncondition: sel", []),
    ("process_creation", "sel: {ProcessId|gte: 300}\ncondition: sel", ["start_app"]),
    ("process_creation", "sel: {CurrentDirectory|exists: true}\ncondition: sel",
     ["start_app", "start_cmd", "start_ps"]),
    ("process_creation", "sel: {Company: null}\ncondition: sel", ["start_app", "start_ps"]),
    ("process_creation", "sel: {Image: 'C:\\Windows\\\\*\\cmd.exe'}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {Image: 'C:\\Windows\\System32\\cm?.exe'}\ncondition: sel",
     ["start_cmd"]),
    ("process_creation", "sel: {Image: 'C:\\Windows\\\\*.exe'}\ncondition: sel",
     ["start_cmd", "start_ps"]),
    ("process_creation", "sel: {CommandLine: '*--mode=*'}\ncondition: sel", ["start_app"]),
    # \\* is a star itself, not a wildcard
    ("process_creation", "sel: {CommandLine: 'app.exe --mode\\*'}\ncondition: sel", []),
    ("process_creation", "sel: {Image|endswith: [cmd.exe, app.exe]}\ncondition: sel",
     ["start_app", "start_cmd"]),
    # conditions
    ("process_creation", "a: {Image|endswith: .exe}\nb: {User|startswith: DESKTOP}\n"
                         "condition: a and not b", ["start_ps"]),
    ("process_creation", "sel_a: {Image|endswith: cmd.exe}\nsel_b: {Image|endswith: app.exe}\n"
                         "other: {Image|endswith: powershell.exe}\n"
                         "condition: 1 of sel_*", ["start_app", "start_cmd"]),
    ("process_creation", "a: {Image|endswith: .exe}\nb: {User|startswith: NT}\n"
                         "condition: all of them", ["start_ps"]),
    ("process_creation", "a: {Image|endswith: cmd.exe}\nb: {Image|endswith: app.exe}\n"
                         "c: {IntegrityLevel: Medium}\ncondition: (a or b) and not c",
     ["start_cmd"]),
    ("process_creation", "a: {Image|endswith: cmd.exe}\nb: {Image|endswith: app.exe}\n"
                         "condition: not 1 of them", ["start_ps"]),
]


@pytest.mark.parametrize("category, detection, expected", CASES,
                         ids=["%d-%s" % (i, c[0]) for i, c in enumerate(CASES)])
def test_each_rule_finds_the_events_written_for_it(capture, tmp_path, category, detection,
                                                   expected):
    rules, found = detect(capture, tmp_path, category, detection)
    assert [str(p) for p in rules.problems] == []
    assert names_found(found) == sorted(expected)


# -- what cannot run is said, with its file and reason ----------------------------

def write_rules(tmp_path, texts):
    d = tmp_path / "rules"
    d.mkdir(exist_ok=True)
    for name, text in texts.items():
        (d / name).write_text(text)
    return d


GOOD = rule_text("process_creation", "sel: {Image|endswith: cmd.exe}\ncondition: sel",
                 title="good")
CORRELATION = textwrap.dedent("""\
    title: many starts
    correlation:
        type: event_count
        rules: [good]
        group-by: [User]
        timespan: 1m
        condition: {gte: 3}
    """)


def test_rules_that_cannot_run_are_reported_and_the_others_run(capture, tmp_path):
    d = write_rules(tmp_path, {
        "a_good.yml": GOOD,
        "hashes.yml": rule_text("process_creation", "sel: {Hashes|contains: 'MD5=0'}\n"
                                "condition: sel", title="hashes"),
        "parent.yml": rule_text("process_creation", "sel: {ParentImage|endswith: cmd.exe}\n"
                                "condition: sel", title="parent"),
        "keywords.yml": rule_text("process_creation", "keywords: [whoami]\n"
                                  "condition: keywords", title="keywords"),
        "signed.yml": rule_text("image_load", "sel: {ImageLoaded|endswith: .dll}\n"
                                "filter: {Signed: 'false'}\ncondition: sel and filter",
                                title="signed"),
        "ps.yml": rule_text("ps_script", "sel: {ScriptBlockText|contains: IEX}\n"
                            "condition: sel", title="script"),
        "security.yml": rule_text("process_creation", "sel: {EventID: 4688}\ncondition: sel",
                                  title="security").replace(
                                      "category: process_creation", "service: security"),
        "broken.yml": "title: [unclosed\n  detection: {",
        "no_condition.yml": rule_text("process_creation", "sel: {Image: x}", title="nocond"),
        "bad_modifier.yml": rule_text("process_creation", "sel: {Image|sideways: x}\n"
                                      "condition: sel", title="badmod"),
        "notes.txt": "not a rule file: ignored",
    })
    rules = sigma.load_rules(d)
    reasons = {(os.path.basename(p.path), p.title): p.reason for p in rules.problems}
    assert reasons[("hashes.yml", "hashes")].startswith("not applicable: Hashes")
    assert reasons[("parent.yml", "parent")].startswith("not applicable: ParentImage")
    assert "keywords" in reasons[("keywords.yml", "keywords")]
    assert reasons[("signed.yml", "signed")].startswith("not applicable: Signed")
    assert "invalid" in reasons[("broken.yml", None)]
    assert "invalid" in " ".join(r for (f, _), r in reasons.items() if f == "no_condition.yml")
    assert "sideways" in " ".join(r for (f, _), r in reasons.items() if f == "bad_modifier.yml")
    assert len(reasons) == 7
    assert rules.other_sources == {"windows/ps_script": 1, "windows/security": 1}
    assert rules.other_sources_line() == ("2 rule(s) not applicable: log sources captures do "
                                          "not record (windows/ps_script 1, windows/security 1)")
    assert [r.title for r in rules.rules] == ["good"]
    assert names_found(capture.sigma(rules)) == ["start_cmd"]


def test_a_correlation_rule_is_reported_as_not_supported(tmp_path):
    path = tmp_path / "both.yml"
    path.write_text(GOOD.replace("title: good", "title: good\nname: good") + "---\n"
                    + CORRELATION)
    rules = sigma.load_rules([path])
    assert [(p.title, p.reason) for p in rules.problems] == [
        ("many starts", "correlation rules are not supported yet")]
    assert [r.title for r in rules.rules] == ["good"]


def test_a_missing_rule_path_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        sigma.load_rules([tmp_path / "nothing.yml"])


def budget_capture(path):
    c = w.Capture()
    c.add_process(1, pid=10, process_name="a.exe", image_path="C:\\a.exe")
    for i in range(3000):
        c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=fs.OP["CreateFile"],
                    detail=fs.create_file("a" * 100 + "!"), timestamp=T0 + i)
    c.add_event(process_index=1, event_class=w.EC_FILE_SYSTEM, operation=fs.OP["CreateFile"],
                detail=fs.create_file("C:\\found.txt"), timestamp=T0 + 5000)
    c.write(path)


def test_a_regex_that_needs_too_much_work_is_reported_not_waited_for(tmp_path):
    path = str(tmp_path / "budget.pml")
    budget_capture(path)
    d = write_rules(tmp_path, {
        "costly.yml": rule_text("file_access", "sel: {TargetFilename|re|i: '(a+)+$'}\n"
                                "condition: sel", title="costly"),
        "plain.yml": rule_text("file_access", "sel: {TargetFilename|endswith: found.txt}\n"
                               "condition: sel", title="plain"),
    })
    with vantrel_reader.open(path) as c:
        found = c.sigma(sigma.load_rules(d))
    assert found.matches.column("event_index").to_pylist() == [3000]
    assert [(p.title, p.reason) for p in found.problems] == [
        ("costly", "not run on budget: Regular expression '(a+)+$' needs too much "
                   "backtracking on this capture; the filter was stopped")]


def test_a_rule_with_ten_thousand_values_is_one_wide_or(capture, tmp_path):
    values = ["no-such-text-%05d" % i for i in range(10000)] + ["whoami"]
    path = tmp_path / "wide.yml"
    path.write_text(rule_text("process_creation", "sel:\n    CommandLine|contains:\n"
                              + "".join("        - '%s'\n" % v for v in values)
                              + "condition: sel"))
    rules = sigma.load_rules([path])
    (rule,) = rules.rules
    assert len(rule.tree["OR"]) == 10001
    assert names_found(capture.sigma(rules)) == ["start_cmd"]


def test_many_rules_run_in_one_scan_per_log_source(capture, tmp_path):
    # 2,000 rules over four log sources; rule k of the process starts
    # matches when k is a multiple of 500, each other one nothing.
    texts = {}
    for k in range(2000):
        source = ("process_creation", "image_load", "registry_set", "file_event")[k % 4]
        field = {"process_creation": "CommandLine", "image_load": "ImageLoaded",
                 "registry_set": "TargetObject", "file_event": "TargetFilename"}[source]
        value = "whoami" if k % 500 == 0 else "nothing-%d" % k
        texts["r%04d.yml" % k] = rule_text(source, "sel: {%s|contains: '%s'}\ncondition: sel"
                                           % (field, value), title="rule %d" % k)
    rules = sigma.load_rules(write_rules(tmp_path, texts))
    assert len(rules.rules) == 2000 and not rules.problems
    found = capture.sigma(rules)
    assert sorted(found.matches.column("rule").to_pylist()) == [
        "rule 0", "rule 1000", "rule 1500", "rule 500"]
    assert set(found.matches.column("event_index").to_pylist()) == {AT["start_cmd"]}


# -- what a match says ------------------------------------------------------------

def test_matches_and_summary_say_which_rule_found_which_event(capture, tmp_path):
    d = write_rules(tmp_path, {
        "a.yml": rule_text("process_creation", "sel: {Image|endswith: [cmd.exe, app.exe]}\n"
                           "condition: sel", title="starts", level="medium"),
        "b.yml": rule_text("image_load", "sel: {ImageLoaded|endswith: amsi.dll}\n"
                           "condition: sel", title="amsi", level="critical"),
    })
    found = capture.sigma(sigma.load_rules(d))
    rows = found.matches.to_pylist()
    assert [(r["rule"], r["event_index"], r["process_name"], r["pid"], r["level"],
             r["capture"]) for r in rows] == [
        ("starts", 0, "cmd.exe", 100, "medium", "detect"),
        ("starts", 2, "app.exe", 300, "medium", "detect"),
        ("amsi", 13, "powershell.exe", 200, "critical", "detect")]
    assert rows[0]["tags"] == ["attack.execution", "attack.t1059.001"]
    assert rows[0]["status"] == "test"
    assert rows[0]["time"].startswith("2024-01-17T21:20:00.000")
    summary = {s["rule"]: s for s in found.summary.to_pylist()}
    assert summary["starts"]["matches"] == 2
    assert summary["starts"]["processes"] == ["app.exe", "cmd.exe"]
    assert summary["starts"]["first_time"] == rows[0]["time"]
    assert summary["starts"]["last_time"] == rows[1]["time"]
    assert summary["amsi"]["matches"] == 1


@pytest.mark.parametrize("min_level, filters, expected", [
    (None, [], ["amsi", "starts"]),
    ("high", [], ["amsi"]),
    (None, ["level:medium"], ["starts"]),
    (None, ["tag:attack.t1059"], ["amsi", "starts"]),
    (None, ["tag:attack.t1059.002"], []),
    (None, ["status:stable"], []),
])
def test_rules_are_selected_by_level_tag_and_status(tmp_path, min_level, filters, expected):
    d = write_rules(tmp_path, {
        "a.yml": rule_text("process_creation", "sel: {Image: x}\ncondition: sel",
                           title="starts", level="medium"),
        "b.yml": rule_text("image_load", "sel: {ImageLoaded: x}\ncondition: sel",
                           title="amsi", level="critical"),
    })
    chosen = sigma.load_rules(d).select(min_level, filters)
    assert sorted(r.title for r in chosen.rules) == expected


# -- the command line ---------------------------------------------------------------

def test_command_runs_rules_over_captures(capture_path, tmp_path):
    d = write_rules(tmp_path, {
        "a.yml": rule_text("process_creation", "sel: {Image|endswith: cmd.exe}\n"
                           "condition: sel", title="cmd start"),
        "b.yml": rule_text("process_creation", "sel: {Hashes: x}\ncondition: sel",
                           title="hashes"),
    })
    p = run("sigma", d, "--captures", capture_path, "--format", "json")
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert [(m["rule"], m["event_index"], m["pid"]) for m in out["matches"]] == [
        ("cmd start", 0, 100)]
    assert out["summary"][0]["matches"] == 1
    assert "b.yml: hashes: not applicable: Hashes" in p.stderr
    p = run("sigma", d, "--captures", capture_path)
    assert p.returncode == 0, p.stderr
    assert "cmd start" in p.stdout and "Summary (1 rule(s) matched):" in p.stdout
    p = run("sigma", d, "--captures", capture_path, "--format", "csv")
    assert p.stdout.splitlines()[0] == ("rule,rule_id,level,status,tags,capture,event_index,"
                                        "time,process_name,pid")
    p = run("sigma", d, "--captures", capture_path, "--format", "jsonl", "--min-level",
            "critical")
    assert p.returncode == 0 and p.stdout == ""
    p = run("sigma", d, "--captures", capture_path, "--rule-filter", "colour:red")
    assert p.returncode == 2 and "a rule filter is tag:TAG" in p.stderr


# -- many captures, and a real one -----------------------------------------------------

def test_dask_runs_rules_over_many_captures(capture_path, tmp_path):
    dask = pytest.importorskip("dask")
    import shutil

    from vantrel_reader import dask as vd

    second = tmp_path / "second.pml"
    shutil.copy(capture_path, second)
    rules = write_rules(tmp_path, {"a.yml": GOOD})
    with dask.config.set(scheduler="synchronous"):
        found = vd.sigma([capture_path, str(second)], sigma.load_rules(rules))
    assert sorted(zip(found.matches.column("capture").to_pylist(),
                      found.matches.column("event_index").to_pylist())) == [
        ("detect", 0), ("second", 0)]


@pytest.mark.skipif(not os.path.exists(REAL_CAPTURE), reason="the recorded capture is absent")
def test_rules_over_the_recorded_capture(tmp_path):
    d = write_rules(tmp_path, {
        "written.yml": rule_text("file_event", "sel: {TargetFilename|contains: '\\'}\n"
                                 "condition: sel", title="written"),
        "dlls.yml": rule_text("image_load", "sel: {ImageLoaded|endswith: '.dll'}\n"
                              "condition: sel", title="dlls"),
    })
    with vantrel_reader.open(REAL_CAPTURE) as c:
        found = c.sigma(sigma.load_rules(d))
        counts = {s["rule"]: s["matches"] for s in found.summary.to_pylist()}
        # The same events as the reader's own filters select.
        written = c.events("operation is CreateFile and (detail.OpenResult is Created or "
                           "detail.OpenResult is Overwritten or detail.OpenResult is "
                           "Superseded)").count()
        dlls = c.events("operation is 'Load Image' and path ends_with .dll").count()
    assert written == 9  # 8 created, 1 overwritten
    assert counts == {"written": written, "dlls": dlls}
