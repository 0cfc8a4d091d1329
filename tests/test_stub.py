"""The type stub of _pml_core against the module it describes."""

import ast
import os
import subprocess
import sys

import pytest

import _pml_core

from conftest import ROOT

STUB_DIR = os.path.join(ROOT, "vantrel_reader", "cpp", "python")
STUB = os.path.join(STUB_DIR, "_pml_core.pyi")


def test_stubtest_passes():
    pytest.importorskip("mypy", reason="mypy is not installed (it is in the test extra)")
    env = dict(os.environ, MYPYPATH=STUB_DIR)
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_pml_core",
                        "--mypy-config-file", os.path.join(ROOT, "pyproject.toml")],
                       cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr


def parameters(function):
    """(name, default source or None) of each parameter of an ast function."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    pairs = list(zip(positional, defaults)) + list(zip(args.kwonlyargs, args.kw_defaults))
    return [(a.arg, None if d is None else ast.unparse(d)) for a, d in pairs]


def stub_functions():
    """{dotted name: ast function} of every function and method in the stub."""
    tree = ast.parse(open(STUB, encoding="utf-8").read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property"
                        for d in member.decorator_list):
                    found["%s.%s" % (node.name, member.name)] = member
    return found


def runtime_function(dotted):
    """The module's own signature line (pybind11 writes it first in the
    docstring, as Python syntax) parsed into an ast function."""
    obj = _pml_core
    for part in dotted.split("."):
        obj = getattr(obj, part)
    line = obj.__doc__.lstrip().split("\n", 1)[0]
    return ast.parse("def %s: ..." % line).body[0]


# stubtest cannot read the parameters of pybind11 functions (they carry no
# text signature), so names, order and defaults are compared here.
@pytest.mark.parametrize("dotted", sorted(stub_functions()))
def test_stub_parameters_match_the_module(dotted):
    assert parameters(stub_functions()[dotted]) == parameters(runtime_function(dotted))


def test_every_callable_of_the_module_is_in_the_stub():
    runtime = {n for n in dir(_pml_core) if not n.startswith("_") and callable(getattr(_pml_core, n))}
    runtime.discard("VantrelReaderCore")
    cls = _pml_core.VantrelReaderCore
    runtime |= {"VantrelReaderCore." + n for n, v in vars(cls).items()
                if (not n.startswith("_") or n in ("__init__", "__enter__", "__exit__"))
                and not isinstance(v, property)}
    assert runtime == set(stub_functions())
