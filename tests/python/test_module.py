import importlib.machinery
import pathlib

import pytest

import jolvan
from jolvan import _errors


def test_version_is_registered_first():
    assert jolvan.__version__ == "0.2.0"
    assert jolvan.__all__[0] == "__version__"


def test_version_is_the_package_version_of_pyproject():
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    [line] = [line for line in pyproject.read_text().splitlines() if line.startswith("version = ")]
    assert jolvan.__version__ == line.split('"')[1]


def test_all_lists_only_registered_names_in_order():
    native = jolvan._native
    assert jolvan.__all__ == list(native.__all__)
    for name in jolvan.__all__:
        assert getattr(jolvan, name) is getattr(native, name)


def test_module_is_built_against_the_stable_abi():
    path = pathlib.Path(jolvan._native.__file__)
    assert path.name.endswith(".abi3.so")
    assert any(path.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)


@pytest.mark.parametrize("cls", [_errors.Incomplete, _errors.Corrupted])
def test_scan_failures_carry_message_offset_and_results(cls):
    results = ["first", "second"]
    error = cls("input ended at byte 7: oops", 7, results)
    assert isinstance(error, Exception)
    assert str(error) == "input ended at byte 7: oops"
    assert error.offset == 7
    assert error.recover() is results
    with pytest.raises(cls) as caught:
        raise error
    assert caught.value.recover() == ["first", "second"]


def test_incomplete_and_corrupted_are_distinct():
    assert not issubclass(_errors.Incomplete, _errors.Corrupted)
    assert not issubclass(_errors.Corrupted, _errors.Incomplete)


def test_internal_error_escapes_except_exception():
    assert issubclass(_errors.InternalError, BaseException)
    assert not issubclass(_errors.InternalError, Exception)
