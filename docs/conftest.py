"""The guide's examples run from the root of the repository, with `tmp` a fresh directory for
the files they write."""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(autouse=True)
def _guide_namespace(doctest_namespace, tmp_path, monkeypatch):
    monkeypatch.chdir(ROOT)
    doctest_namespace["tmp"] = tmp_path
