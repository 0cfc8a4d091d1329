"""Detection rules over captures: rules written for these tests, run over a
capture whose events each rule should find are known by construction."""

import json
import os
import struct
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

    def add(pi, cls, op, detail, extra=None):
        events.append(dict(process_index=pi, event_class=cls, operation=op, detail=detail,
                           extra=extra))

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
     ["file_deleted"]),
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
