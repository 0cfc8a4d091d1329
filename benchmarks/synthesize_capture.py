"""Writes a large, realistic 64-bit capture for benchmarks.

    python3 benchmarks/synthesize_capture.py OUT.pml [--events N] [--seed S]

About 200 processes with modules; about half file-system events of many
operations (paths, extra detail, sub-operations), a third registry events,
the rest process, thread, image-load, network and profiling events; stack
traces of 0 to 40 frames; non-decreasing time stamps. Detail bytes come
from pools built once, so each event costs one header pack: 10 million
events take about a minute. The same seed gives the same bytes.
"""

import argparse
import os
import random
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capture_writer"))

import fs_details as fsd  # noqa: E402
import pml_writer as w  # noqa: E402
import registry_details as rgd  # noqa: E402

P = 8
T0 = w.filetime(2024, 3, 4, 9, 0)

USERS = ["ana", "bob", "svc_backup", "chen", "dmitri"]
PROGRAM_DIRS = [
    "C:\\Program Files\\Mozilla Firefox", "C:\\Program Files\\Microsoft Office\\root\\Office16",
    "C:\\Program Files (x86)\\Steam", "C:\\Program Files\\Git\\usr\\bin",
    "C:\\Program Files\\Windows Defender", "C:\\Windows\\System32", "C:\\Windows\\SysWOW64",
    "C:\\Program Files\\Python311", "C:\\Program Files\\Docker\\Docker\\resources",
]
EXES = ["firefox.exe", "WINWORD.EXE", "EXCEL.EXE", "steam.exe", "git.exe", "bash.exe",
        "MsMpEng.exe", "svchost.exe", "explorer.exe", "python.exe", "conhost.exe",
        "RuntimeBroker.exe", "SearchIndexer.exe", "dllhost.exe", "OneDrive.exe", "Teams.exe",
        "chrome.exe", "msedge.exe", "powershell.exe", "cmd.exe"]
DLLS = ["ntdll.dll", "kernel32.dll", "KernelBase.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
        "msvcrt.dll", "ole32.dll", "combase.dll", "rpcrt4.dll", "sechost.dll", "ws2_32.dll",
        "crypt32.dll", "bcrypt.dll", "shell32.dll", "shlwapi.dll", "winhttp.dll", "ucrtbase.dll",
        "oleaut32.dll", "imm32.dll", "uxtheme.dll", "dwmapi.dll", "version.dll", "wintrust.dll"]
FILE_DIRS = [
    "C:\\Users\\{u}\\AppData\\Local\\Temp", "C:\\Users\\{u}\\AppData\\Roaming\\Microsoft\\Windows",
    "C:\\Users\\{u}\\Documents", "C:\\Users\\{u}\\Downloads", "C:\\Windows\\Prefetch",
    "C:\\ProgramData\\Microsoft\\Windows Defender\\Scans", "C:\\Windows\\System32\\config",
    "C:\\Users\\{u}\\AppData\\Local\\Mozilla\\Firefox\\Profiles\\x1y2z3.default\\cache2",
    "D:\\projects\\vantrel\\src", "C:\\Windows\\WinSxS\\amd64_microsoft-windows-shell",
]
FILE_NAMES = ["index.dat", "settings.json", "report-2024.docx", "budget.xlsx", "~WRL0003.tmp",
              "cache_{n}.bin", "log_{n}.txt", "NTUSER.DAT", "desktop.ini", "main.c",
              "thumbcache_{n}.db", "photo_{n}.jpg", "Setup.exe", "update_{n}.msi"]
REG_KEYS = [
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKLM\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs",
    "HKCU\\Software\\Microsoft\\Office\\16.0\\Word\\Options",
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender",
    "HKCR\\CLSID\\{00021401-0000-0000-C000-000000000046}\\InprocServer32",
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment",
    "HKCU\\Software\\Mozilla\\Firefox\\Launcher",
    "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam",
]
HOSTS = [("140.82.112.3", "github.com"), ("142.250.74.46", "www.google.com"),
         ("13.107.42.14", "login.live.com"), ("192.168.1.1", "router.lan"),
         ("192.168.1.20", "desktop.lan"), ("151.101.1.69", "pypi.org")]


def file_path(rng):
    d = rng.choice(FILE_DIRS).format(u=rng.choice(USERS))
    return d + "\\" + rng.choice(FILE_NAMES).format(n=rng.randrange(1000))


def fs_pool(rng, size):
    """(operation, detail, extra) of many file-system operations."""
    pool = []
    for _ in range(size):
        path = file_path(rng)
        kind = rng.randrange(10)
        if kind < 3:
            pool.append((20, fsd.create_file(path, desired_access=rng.choice([0x80, 0x120089,
                                                                               0x40000000]),
                                             disposition=rng.choice([1, 2, 3, 5]), options=0x60,
                                             attributes=0x80, share_mode=7, pvoid_size=P),
                         fsd.open_result_extra(rng.choice([1, 2, 3]))))
        elif kind < 5:
            op = rng.choice([23, 24])
            pool.append((op, fsd.read_write(path, offset=rng.randrange(1 << 20),
                                            length=rng.choice([4096, 65536, 512]), pvoid_size=P),
                         fsd.length_extra(rng.choice([4096, 512, 0]))))
        elif kind == 5:
            pool.append((38, fsd.fs_detail(path, pvoid_size=P), None))  # CloseFile
        elif kind == 6:
            pool.append((25, fsd.fs_detail(path, sub_op=rng.choice([4, 5, 18, 34]),
                                           pvoid_size=P),
                         fsd.standard_info_extra(allocation=8192, end_of_file=5000, links=1)))
        elif kind == 7:
            pool.append((6, fsd.fs_detail(path, pvoid_size=P),
                         fsd.network_open_extra(allocation=4096, end_of_file=1234,
                                                attributes=0x20)))
        elif kind == 8:
            directory = path.rsplit("\\", 1)[0]
            pool.append((32, fsd.query_directory(directory, info_class=37, pattern="*",
                                                 pvoid_size=P),
                         fsd.directory_entries(37, ["a.txt", "b.dll", "c"])))
        else:
            pool.append((26, fsd.set_information(path, sub_op=rng.choice([4, 20, 13]),
                                                 after=b"\x01", pvoid_size=P), None))
    return pool


def reg_pool(rng, size):
    pool = []
    for _ in range(size):
        key = rng.choice(REG_KEYS)
        kind = rng.randrange(6)
        if kind == 0:
            pool.append((0, rgd.open_key(key, desired_access=0x20019), rgd.open_extra(2)))
        elif kind == 1:
            pool.append((2, w.registry_path_detail(2, key), None))  # RegCloseKey
        elif kind == 2:
            name = rng.choice(["Path", "Version", "Install", "Theme", "Enabled"])
            data = rgd.sz("C:\\Program Files\\App\\%d" % rng.randrange(100))
            pool.append((5, rgd.query_value(key + "\\" + name, length=len(data)),
                         rgd.partial_value_extra(rgd.REG_SZ, data)))
        elif kind == 3:
            pool.append((3, rgd.query_key(key, length=64, info_class=2),
                         rgd.key_info_extra(2, subkeys=rng.randrange(20), values=rng.randrange(9))))
        elif kind == 4:
            pool.append((7, rgd.enum_key(key, length=64, index=rng.randrange(10)), None))
        else:
            pool.append((4, rgd.set_value(key + "\\LastRun", reg_type=rgd.REG_DWORD, length=4,
                                          data=rgd.dword(rng.randrange(1 << 31))), None))
    return pool


def other_pool(rng, size, processes):
    pool = []
    for _ in range(size):
        kind = rng.randrange(6)
        if kind == 0:
            proc = rng.choice(processes)
            m = rng.choice(proc.modules)
            pool.append((w.EC_PROCESS, 5, w.load_image_detail(m.base_address, m.size, m.path), None))
        elif kind == 1:
            pool.append((w.EC_PROCESS, 3, w.thread_create_detail(rng.randrange(1 << 16)), None))
        elif kind == 2:
            pool.append((w.EC_PROCESS, 4, w.thread_exit_detail(rng.randrange(10**7),
                                                                rng.randrange(10**7)), None))
        elif kind == 3:
            src = "192.168.1.20"
            dst, _ = rng.choice(HOSTS)
            pool.append((w.EC_NETWORK, rng.choice([2, 3, 5]),
                         w.network_detail(src, rng.randrange(49152, 65535), dst,
                                          rng.choice([443, 80, 53]), tcp=rng.random() < 0.8,
                                          length=rng.randrange(1, 1460),
                                          pairs=[("seqnum", str(rng.randrange(10**6))),
                                                 ("connid", "0")]), None))
        elif kind == 4:
            pool.append((w.EC_PROFILING, 0, w.profiling_detail(
                rng.randrange(10**8), rng.randrange(10**8), rng.randrange(10**9),
                rng.randrange(10**9)), None))
        else:
            pool.append((w.EC_PROCESS, 8, w.process_exit_detail(
                0, rng.randrange(10**8), rng.randrange(10**8), 1 << 24, 1 << 25, 1 << 23,
                1 << 24), None))
    return pool


def make_processes(c, rng, count=200):
    for i in range(count):
        exe = rng.choice(EXES)
        directory = rng.choice(PROGRAM_DIRS)
        image = directory + "\\" + exe
        user = rng.choice(USERS)
        mods = [w.Module(0x7FF600000000 + i * 0x1000000, 0x200000, image, "1.0.%d" % i,
                         "Vendor", exe)]
        base = 0x7FFA00000000
        for dll in rng.sample(DLLS, rng.randint(10, len(DLLS))):
            base += 0x400000
            mods.append(w.Module(base, rng.randrange(1, 256) * 0x1000,
                                 "C:\\Windows\\System32\\" + dll, "10.0.19041.%d" % rng.randrange(4000),
                                 "Microsoft Corporation", dll))
        c.add_process(i * 4 + 8, pid=1000 + i * 4, parent_pid=600, parent_process_index=4,
                      authentication_id=0x3E7 if i % 5 == 0 else 0x1A2B3C + i, session=i % 2,
                      start_time=T0 - rng.randrange(10**10), is_64bit=True,
                      integrity=rng.choice(["Medium", "High", "System"]),
                      user=("DESKTOP\\" + user) if i % 5 else "NT AUTHORITY\\SYSTEM",
                      process_name=exe, image_path=image,
                      command_line="\"%s\" %s" % (image, rng.choice(["", "--type=renderer",
                                                                     "-k netsvcs -p", "/prefetch:1"])),
                      company="Vendor", version="1.0", description=exe, modules=mods)


def records(n, seed, c):
    rng = random.Random(seed)
    fs = fs_pool(rng, 4000)
    reg = reg_pool(rng, 3000)
    other = other_pool(rng, 2000, c.processes)
    stacks = []
    for _ in range(512):
        depth = rng.randint(0, 40)
        stacks.append((depth, b"".join(struct.pack("<Q", 0x7FFA00000000 + rng.randrange(1 << 28))
                                       for _ in range(depth))))
    proc_indices = [p.process_index for p in c.processes]
    head = struct.Struct("<IIIH6xQQIH2xII").pack
    results = [0, 0, 0, 0, 0, 0xC0000034, 0xC000003A, 0x80000006, 0xC0000022, 0x103]
    ts = T0
    randrange = rng.randrange
    for _ in range(n):
        roll = randrange(100)
        if roll < 50:
            op, detail, extra = fs[randrange(4000)]
            cls = w.EC_FILE_SYSTEM
        elif roll < 83:
            op, detail, extra = reg[randrange(3000)]
            cls = w.EC_REGISTRY
        else:
            cls, op, detail, extra = other[randrange(2000)]
        depth, stack = stacks[randrange(512)]
        ts += randrange(2000)
        extra_off = 0
        tail = b""
        if extra is not None:
            extra_off = 52 + len(stack) + len(detail)
            tail = struct.pack("<H", len(extra)) + extra
        yield head(proc_indices[randrange(200)], 1000 + randrange(5000), cls, op,
                   randrange(100000), ts, results[randrange(10)], depth, len(detail),
                   extra_off) + stack + detail + tail


def synthesize(path, n, seed=1):
    rng = random.Random(seed)
    c = w.Capture(is_64bit=True, computer_name="BENCH-PC", windows=(10, 0, 22631, 3007),
                  processors=16, ram=34359738368)
    make_processes(c, rng)
    for addr, name in HOSTS:
        c.add_hostname(w.ip_bytes(addr)[0], name)
    c.add_port(443, True, "https")
    c.add_port(80, True, "http")
    c.add_port(53, False, "domain")
    return c.write_records(path, records(n, seed, c))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--events", type=int, default=10_000_000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    start = time.monotonic()
    layout = synthesize(args.output, args.events, args.seed)
    print("wrote %s: %d events, %.1f MB in %.1f s" % (args.output, args.events,
                                                     layout.size / 1e6, time.monotonic() - start))


if __name__ == "__main__":
    main()
