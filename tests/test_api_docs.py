"""The README's Python API example runs as it is written and type-checks
under mypy --strict with the package's typed modules; importing the package
loads none of the optional libraries."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUB_DIR = os.path.join(ROOT, "vantrel_reader", "cpp", "python")
# The API and every module it imports, the summaries, reports and exports,
# the Dask reader, the viewer and the command line.
TYPED_MODULES = ["__init__", "__main__", "capture", "events", "timezones", "filters", "values",
                 "columns", "fields", "process_tree", "display", "summaries", "views", "notes",
                 "capture_set", "datasets", "dask",
                 "cli/__init__", "cli/main", "cli/common", "cli/info", "cli/processes",
                 "cli/stack", "cli/events", "cli/stats", "cli/summary", "cli/fields",
                 "cli/export_dataset", "cli/view", "cli/plots", "cli/output", "cli/read_ahead",
                 "cli/reports", "cli/sigma", "sigma/__init__", "sigma/backend", "sigma/mapping",
                 "viewer/__init__", "viewer/app", "viewer/guard", "viewer/histogram",
                 "viewer/selections", "viewer/server"]


def readme_example():
    """The Python block of the README's "Python API" section."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Python API\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    assert len(blocks) == 1
    return blocks[0]


def test_readme_example_runs(monkeypatch, capsys):
    for name in ("pyarrow", "pandas", "duckdb"):
        pytest.importorskip(name)
    monkeypatch.chdir(ROOT)  # the example opens samples/sample.pml
    exec(compile(readme_example(), "README.md (Python API)", "exec"), {})
    out = capsys.readouterr().out
    assert "SAMPLE-PC 579 events" in out and "notepad.exe" in out


def test_mypy_strict_on_the_api_and_the_readme_example(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    example = tmp_path / "readme_example.py"
    example.write_text(readme_example(), encoding="utf-8")
    paths = [os.path.join(ROOT, "vantrel_reader", *(m + ".py").split("/"))
             for m in TYPED_MODULES]
    env = dict(os.environ, MYPYPATH=STUB_DIR)
    p = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--config-file", os.path.join(ROOT, "pyproject.toml"),
                        *paths, str(example)],
                       capture_output=True, text=True, env=env, cwd=ROOT, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr


def test_import_loads_no_optional_library():
    code = ("import sys, vantrel_reader; vantrel_reader.open; vantrel_reader.Events; "
            "print(sorted({'pandas', 'polars', 'duckdb'} & set(sys.modules)))")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "[]"
