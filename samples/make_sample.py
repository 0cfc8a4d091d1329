"""Regenerates samples/sample.pml byte for byte.

A small 64-bit capture with events of every event class, four processes
with modules, and a few host and port names. Run from anywhere:

    python3 samples/make_sample.py
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capture_writer"))

import fs_details  # noqa: E402
import pml_writer as w  # noqa: E402
import registry_details  # noqa: E402

SAMPLE_PATH = os.path.join(HERE, "sample.pml")

SYSTEM32 = "C:\\Windows\\System32\\"


def modules_for(image_path, rng):
    names = [image_path, SYSTEM32 + "ntdll.dll", SYSTEM32 + "kernel32.dll",
             SYSTEM32 + "KernelBase.dll", SYSTEM32 + "advapi32.dll", SYSTEM32 + "ws2_32.dll"]
    mods = []
    base = 0x7FF800000000
    for i, path in enumerate(names[: rng.randint(3, len(names))]):
        base += rng.randint(1, 64) * 0x100000
        mods.append(w.Module(base_address=base, size=rng.randint(1, 512) * 0x1000, path=path,
                             version="10.0.19041.%d" % (1000 + i), company="Microsoft Corporation",
                             description=os.path.basename(path.replace("\\", "/")),
                             timestamp=0x5F000000 + i))
    return mods


def build_sample():
    rng = random.Random(9)
    c = w.Capture(is_64bit=True, computer_name="SAMPLE-PC", system_root="C:\\Windows",
                  windows=(10, 0, 19045, 3693), processors=8, ram=17179869184)
    t0 = w.filetime(2024, 1, 17, 21, 20)
    procs = [
        (4, 4, 0, "System", "System", "", "NT AUTHORITY\\SYSTEM", "System"),
        (8, 612, 4, "services.exe", SYSTEM32 + "services.exe", SYSTEM32 + "services.exe",
         "NT AUTHORITY\\SYSTEM", "System"),
        (12, 4242, 612, "svchost.exe", SYSTEM32 + "svchost.exe",
         SYSTEM32 + "svchost.exe -k netsvcs -p", "NT AUTHORITY\\SYSTEM", "System"),
        (16, 5150, 612, "notepad.exe", SYSTEM32 + "notepad.exe",
         "\"" + SYSTEM32 + "notepad.exe\" C:\\Users\\ana\\notes.txt", "DESKTOP\\ana", "Medium"),
    ]
    for index, pid, ppid, name, image, cmd, user, integrity in procs:
        c.add_process(index, pid=pid, parent_pid=ppid, parent_process_index=4,
                      authentication_id=0x3E7 if user.startswith("NT") else 0x1A2B3C,
                      session=0 if user.startswith("NT") else 1, start_time=t0 - 10**9,
                      virtualized=0, is_64bit=True, integrity=integrity, user=user,
                      process_name=name, image_path=image, command_line=cmd,
                      company="Microsoft Corporation", version="10.0.19041.1",
                      description=name, modules=modules_for(image or SYSTEM32 + name, rng))
    c.add_hostname(bytes([192, 168, 1, 20]), "desktop.lan")
    c.add_hostname(bytes([140, 82, 112, 3]), "github.com")
    c.add_port(443, True, "https")
    c.add_port(53, False, "domain")

    clock = [t0]

    def tick():
        clock[0] += rng.randint(1, 20000)
        return clock[0]

    def stack():
        return [0x7FF800000000 + rng.randint(0, 1 << 30) for _ in range(rng.randint(0, 8))]

    def event(pi, cls, op, detail, **kw):
        c.add_event(process_index=pi, tid=1000 + pi, event_class=cls, operation=op,
                    duration=rng.randint(0, 50000), timestamp=tick(), stack=stack(),
                    detail=detail, **kw)

    # Process lifecycle of notepad.
    event(8, w.EC_PROCESS, 1, w.process_create_detail(
        5150, SYSTEM32 + "notepad.exe", "notepad.exe C:\\Users\\ana\\notes.txt"))
    event(16, w.EC_PROCESS, 7, w.process_start_detail(
        612, "notepad.exe C:\\Users\\ana\\notes.txt", "C:\\Users\\ana\\",
        ["USERNAME=ana", "PATH=C:\\Windows\\System32"]))
    event(16, w.EC_PROCESS, 3, w.thread_create_detail(7777))
    for m in c.processes[3].modules:
        event(16, w.EC_PROCESS, 5, w.load_image_detail(m.base_address, m.size, m.path))

    for i in range(60):
        pi = rng.choice([8, 12, 16])
        kind = rng.randrange(6)
        if kind == 0:
            event(pi, w.EC_NETWORK, rng.choice([2, 3, 5]), w.network_detail(
                "192.168.1.20", rng.randint(49152, 65535), "140.82.112.3", 443, True,
                rng.randint(1, 1460), [("seqnum", str(i)), ("connid", "0")]))
        elif kind == 1:
            event(pi, w.EC_NETWORK, rng.choice([2, 3]), w.network_detail(
                "192.168.1.20", rng.randint(49152, 65535), "192.168.1.1", 53, False,
                rng.randint(30, 120)))
        elif kind == 2:
            event(pi, w.EC_PROFILING, 0, w.profiling_detail(
                rng.randint(0, 10**8), rng.randint(0, 10**8), rng.randint(10**6, 10**8),
                rng.randint(10**6, 10**8)))
        elif kind == 3:
            event(pi, w.EC_PROCESS, 8, w.process_exit_detail(
                0, rng.randint(0, 10**7), rng.randint(0, 10**7), 10**7, 2 * 10**7, 10**6,
                3 * 10**6))
        else:
            fs_details.add_sample_events(c, pi, tick())
            registry_details.add_sample_events(c, pi, tick())
        clock[0] = max(clock[0], max(e.timestamp for e in c.events))

    event(16, w.EC_PROCESS, 4, w.thread_exit_detail(156250, 312500))
    event(16, w.EC_PROCESS, 2, w.process_exit_detail(0, 312500, 156250, 4 << 20, 6 << 20,
                                                    2 << 20, 3 << 20))
    return c


def main():
    c = build_sample()
    c.write(SAMPLE_PATH)
    print("wrote %s: %d events, %d processes" % (SAMPLE_PATH, len(c.events), len(c.processes)))


if __name__ == "__main__":
    main()
