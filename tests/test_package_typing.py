"""The type stub of _tessalumen matches the module, and the wheel ships it with py.typed."""

import ast
import importlib.metadata
import inspect
import pathlib

import pytest

import _tessalumen

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUB = ROOT / "stubs" / "_tessalumen-stubs" / "__init__.pyi"


def stub_functions():
    """Every function of the stub by qualified name, as (parameter names, default texts)."""
    tree = ast.parse(STUB.read_text())
    found = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, f"{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                arguments = node.args.args
                defaults = [None] * (len(arguments) - len(node.args.defaults)) + node.args.defaults
                names = [a.arg for a in arguments]
                texts = [None if d is None else ast.unparse(d) for d in defaults]
                found[prefix + node.name] = (names, texts)

    visit(tree.body, "")
    return found


def module_callables():
    for name, value in vars(_tessalumen).items():
        if not name.startswith("__"):
            yield name, value
    for name, value in vars(_tessalumen.Pipeline).items():
        if not name.startswith("__"):
            yield f"Pipeline.{name}", getattr(_tessalumen.Pipeline, name)


def test_stub_matches_the_module_text_signatures():
    stub = stub_functions()
    for name, value in module_callables():
        key = "Pipeline.__new__" if name == "Pipeline" else name
        assert key in stub, f"{name} is missing from the stub"
        signature = inspect.signature(value)
        names = [p.name for p in signature.parameters.values()]
        defaults = [None if p.default is inspect.Parameter.empty else p.default for p in signature.parameters.values()]
        stub_names, stub_defaults = stub[key]
        if stub_names[:1] == ["cls"]:
            stub_names, stub_defaults = stub_names[1:], stub_defaults[1:]
        assert stub_names == names, name
        assert [None if d is None else ast.literal_eval(d) for d in stub_defaults] == defaults, name


def test_the_installed_distribution_ships_the_stub_and_py_typed():
    try:
        files = importlib.metadata.files("tessalumen") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tessalumen is not installed")
    located = {str(f): f for f in files}
    module = pathlib.Path(_tessalumen.__file__).resolve()
    if not any(f.locate().resolve() == module for f in files):
        pytest.skip("the imported _tessalumen is not the installed one (a development build)")
    assert "tessalumen/py.typed" in located
    assert located["_tessalumen-stubs/__init__.pyi"].read_text() == STUB.read_text()
