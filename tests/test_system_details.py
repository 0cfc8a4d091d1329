"""The captured machine's description."""

import pytest

import pml_writer as w


def details(open_capture, **fields):
    return open_capture(w.Capture(**fields)).system_details()


@pytest.mark.parametrize("windows, service_pack, text", [
    ((10, 0, 19045, 3693), "", "Windows 10 (build 19045.3693)"),
    ((10, 0, 21999, 0), "", "Windows 10 (build 21999.0)"),
    ((10, 0, 22000, 0), "", "Windows 11 (build 22000.0)"),
    ((10, 1, 14393, 0), "", "Windows 10.1 (build 14393.0)"),
    ((6, 0, 6002, 0), "", "Windows Vista (build 6002.0)"),
    ((6, 1, 7601, 0), "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.0)"),
    ((6, 2, 9200, 0), "", "Windows 8 (build 9200.0)"),
    ((6, 3, 9600, 1), "", "Windows 8.1 (build 9600.1)"),
    ((5, 1, 2600, 0), "Service Pack 3", "Windows 5.1, Service Pack 3 (build 2600.0)"),
])
def test_operating_system_text(open_capture, windows, service_pack, text):
    d = details(open_capture, windows=windows, service_pack=service_pack)
    assert d["Operating System"] == text


@pytest.mark.parametrize("ram, text", [
    (17179869184, "16 GB"),
    (17112760320, "16 GB"),
    (8503296000, "7.9 GB"),
    (536870912, "0.5 GB"),
    (1073741823, "0.99 GB"),
    (0, "0 GB"),
    ((2 << 30) + (10 << 20), "2 GB"),
    (96 << 30, "96 GB"),
    (137438953472, "1.3e+02 GB"),
])
def test_memory_text(open_capture, ram, text):
    assert details(open_capture, ram=ram)["Memory (RAM)"] == text


def test_all_keys(open_capture):
    d = details(open_capture, is_64bit=False, computer_name="A" * 16, system_root="D:\\Win",
                processors=12)
    assert d == {
        "Computer Name": "A" * 16,  # fills the field: no terminator
        "Operating System": "Windows 10 (build 19045.3693)",
        "System Root": "D:\\Win",
        "Logical Processors": "12",
        "Memory (RAM)": "16 GB",
        "System Type": "32-bit",
    }
