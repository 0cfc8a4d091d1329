"""The Python examples of the README and of the Python API page run as they
are written and type-check under mypy --strict with the package's typed
modules; importing the package loads none of the optional libraries."""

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


def python_blocks(page):
    """The ```python blocks of a page of the documentation."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.DOTALL)


EXAMPLES = [("README.md", "SAMPLE-PC"), ("docs/python-api.md", "SAMPLE-PC 579 events")]


@pytest.mark.parametrize("page, shown", EXAMPLES)
def test_python_examples_run(monkeypatch, capsys, page, shown):
    for name in ("pyarrow", "pandas", "duckdb"):
        pytest.importorskip(name)
    monkeypatch.chdir(ROOT)  # the examples open samples/sample.pml
    blocks = python_blocks(page)
    assert len(blocks) == 1
    exec(compile(blocks[0], page, "exec"), {})
    out = capsys.readouterr().out
    assert shown in out and "notepad.exe" in out


def test_mypy_strict_on_the_api_and_the_readme_example(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    examples = []
    for number, (page, _) in enumerate(EXAMPLES):
        examples.append(tmp_path / ("example_%d.py" % number))
        examples[-1].write_text(python_blocks(page)[0], encoding="utf-8")
    paths = [os.path.join(ROOT, "vantrel_reader", *(m + ".py").split("/"))
             for m in TYPED_MODULES]
    env = dict(os.environ, MYPYPATH=STUB_DIR)
    p = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--config-file", os.path.join(ROOT, "pyproject.toml"),
                        *paths, *map(str, examples)],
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
