"""The type stubs: an example that uses every entry point passes mypy --strict and pyright (in
strict mode) and runs; and every public callable of the stubs has the parameters (names,
kinds, defaults) that inspect.signature reads from the runtime object."""

import ast
import inspect
import os
import pathlib
import runpy
import shutil
import subprocess
import sys

import pytest

import jolvan
import jolvan._errors
import jolvan.jolvan

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "jolvan"
EXAMPLE = ROOT / "tests" / "typing" / "example_usage.py"

# Classes the functions return that are not attributes of the module: one instance of each.
HIDDEN_CLASSES = {
    "Description": lambda: jolvan.describe(b"{}"),
    "NdjsonLines": lambda: jolvan.ndjson_lines(b"{}", ""),
    "TableBatches": lambda: jolvan.table_batches(b"{}", "", ["a"]),
    "ArrowColumn": lambda: _arrow_column(),
}


def _arrow_column():
    """An ArrowColumn, caught on its way to a consumer."""
    caught = []

    class Consumer:
        def __call__(self, column):
            caught.append(column)
            raise StopIteration

    pa = pytest.importorskip("pyarrow")
    original = pa.array
    try:
        pa.array = Consumer()
        with pytest.raises(StopIteration):
            jolvan.table(b'{"a": 1}', "", ["a"]).to_arrow()
    finally:
        pa.array = original
    return caught[0]


def _checker_environment():
    env = dict(os.environ)
    env["MYPYPATH"] = str(ROOT / "python")
    return env


@pytest.mark.skipif(shutil.which("mypy", path=os.path.dirname(sys.executable)) is None,
                    reason="mypy is not installed (requirements-dev.txt)")
def test_example_passes_mypy_strict():
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ROOT / "tests" / "typing" / "mypy.ini"),
         "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", sys.executable, str(EXAMPLE), str(PACKAGE / "_html.py")],
        capture_output=True, text=True, cwd=ROOT, env=_checker_environment(), timeout=300)
    assert completed.returncode == 0, completed.stdout + completed.stderr


@pytest.mark.skipif(shutil.which("basedpyright", path=os.path.dirname(sys.executable)) is None,
                    reason="basedpyright is not installed (requirements-dev.txt)")
def test_example_passes_pyright_strict():
    pyright = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    completed = subprocess.run(
        [pyright, "--project", str(ROOT / "tests" / "typing" / "pyrightconfig.json"),
         "--pythonpath", sys.executable],
        capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert "0 errors" in completed.stdout


def test_example_runs():
    runpy.run_path(str(EXAMPLE), run_name="__main__")


# ---- Stubs against the runtime ------------------------------------------------------------------

def _stub_tree(name):
    return ast.parse((PACKAGE / name).read_text(encoding="utf-8"))


def _decorators(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", "") for d in node.decorator_list}


def _stub_parameters(function):
    """[(name, kind, has_default, default)] of a stub's def, `self`/`cls` included."""
    args = function.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if index < len(args.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append((arg.arg, kind, default is not None,
                    None if default is None else ast.literal_eval(default)))
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, False, None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, default is not None,
                    None if default is None else ast.literal_eval(default)))
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, False, None))
    return out


def _runtime_parameters(obj):
    return [(p.name, p.kind, p.default is not inspect.Parameter.empty,
             None if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(obj).parameters.values()]


def _check_against_runtime(where, overloads, runtime, is_method):
    """Each of the stub's signatures (overloads) against inspect.signature of the runtime."""
    if inspect.isbuiltin(runtime) or inspect.ismethoddescriptor(runtime):
        assert getattr(runtime, "__text_signature__", None), f"{where} has no __text_signature__"
    actual = _runtime_parameters(runtime)
    for stub in overloads:
        expected = _stub_parameters(stub)
        if is_method:
            expected = expected[1:]  # self or cls: the runtime's bound $self/$type is not shown
            if actual and actual[0][0] in ("self", "cls", "type"):
                actual = actual[1:]
        assert [(n, k) for n, k, _, _ in expected] == [(n, k) for n, k, _, _ in actual], (
            f"{where}: stub {expected} but runtime {actual}")
        for (name, _, has_default, default), (_, _, runtime_has, runtime_default) in zip(
                expected, actual):
            if has_default:
                assert runtime_has, f"{where}: {name} has a default only in the stub"
                # An overload may leave a default to another (written `...`).
                if not (len(overloads) > 1 and default is Ellipsis):
                    assert default == runtime_default, f"{where}: {name}={default!r} vs {runtime_default!r}"
            elif len(overloads) == 1:
                assert not runtime_has, f"{where}: {name} has a default only at run time"


def _groups(body):
    """{name: [defs]} of the functions (overloads grouped) and {name: ClassDef}."""
    functions, classes = {}, {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
    return functions, classes


def _public_runtime_members(cls):
    names = set()
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in ("__arrow_c_stream__", "__arrow_c_array__",
                                                  "__len__", "__iter__", "__next__"):
            continue
        if name.startswith("_") and not name.startswith("__") and name != "_repr_html_":
            continue
        names.add(name)
    return names


def _type_checking_only(node):
    return "type_check_only" in _decorators(node)


def test_stubs_cover_the_module_and_agree_with_its_signatures():
    tree = _stub_tree("jolvan.pyi")
    functions, classes = _groups(tree.body)
    runtime_names = set(jolvan.jolvan.__all__) - {"__version__"}
    stub_names = set(functions) | {name for name, node in classes.items()
                                   if not _type_checking_only(node)}
    assert stub_names == runtime_names | set(HIDDEN_CLASSES)

    for name, overloads in functions.items():
        _check_against_runtime(name, overloads, getattr(jolvan.jolvan, name), is_method=False)

    for name, node in classes.items():
        if _type_checking_only(node):
            continue
        runtime_class = (type(HIDDEN_CLASSES[name]()) if name in HIDDEN_CLASSES
                         else getattr(jolvan.jolvan, name))
        assert runtime_class.__name__ == name
        methods, _ = _groups(node.body)
        properties = {n for n, defs in methods.items() if "property" in _decorators(defs[0])}
        callables = {n: defs for n, defs in methods.items() if n not in properties}
        constructor = callables.pop("__new__", None)
        assert set(callables) | properties == _public_runtime_members(runtime_class), name
        for member in properties:
            assert inspect.isdatadescriptor(vars(runtime_class)[member]), f"{name}.{member}"
        for member, overloads in callables.items():
            _check_against_runtime(f"{name}.{member}", overloads,
                                   getattr(runtime_class, member), is_method=True)
        if constructor is not None:
            _check_against_runtime(f"{name}()", constructor, runtime_class, is_method=True)
        else:
            with pytest.raises(TypeError, match="cannot create"):
                runtime_class()


def test_package_stub_reexports_every_name_and_errors_stub_matches():
    tree = _stub_tree("__init__.pyi")
    imported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert imported == set(jolvan.__all__)

    errors_tree = _stub_tree("_errors.pyi")
    _, classes = _groups(errors_tree.body)
    assert set(classes) - {"_ScanFailure"} == set(jolvan._errors.__all__)
    methods, _ = _groups(classes["_ScanFailure"].body)
    for member in ("__init__", "recover"):
        _check_against_runtime(f"_ScanFailure.{member}", methods[member],
                               getattr(jolvan._errors._ScanFailure, member), is_method=True)


def test_every_public_callable_has_a_text_signature():
    for name in jolvan.__all__:
        value = getattr(jolvan, name)
        if callable(value):
            inspect.signature(value)  # raises ValueError without one
