"""Paths as Python passes them: every entry point reads os.PathLike sources (pathlib.Path, also in
lists and inside Source) as path texts, and the writers take os.PathLike output paths. bytes
objects stay in-memory data; a PathLike whose __fspath__ gives bytes is decoded as os.fsdecode
does."""

import gzip
import json
import os
import pathlib

import pyarrow.csv
import pyarrow.parquet
import pytest

import jolvan
from jolvan import _errors

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "data" / "corpus"
EVENTS = CORPUS / "github_events.json"
EXPECTED_TYPES = [event["type"] for event in json.loads(EVENTS.read_bytes())]


class BytesPath:
    """An os.PathLike whose __fspath__ returns bytes, as os.DirEntry of a bytes scan does."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


class FailingPath:
    def __fspath__(self):
        raise LookupError("no path today")


def as_path(path):
    return pathlib.Path(path)


def as_bytes_path(path):
    return BytesPath(path)


def as_source(path):
    return jolvan.Source(pathlib.Path(path))


def as_list(path):
    return [pathlib.Path(path)]


FORMS = [as_path, as_bytes_path, as_source, as_list]


def first_column(table):
    return list(table.to_dict()["type"])


# Every single-source entry point, reading the "type" of each event, as a list of str.
ENTRY_POINTS = {
    "items": lambda src: list(jolvan.items(src, "[*].type")),
    "kvitems": lambda src: [v for k, v in jolvan.kvitems(src, "[*]") if k == "type"],
    "table": lambda src: first_column(jolvan.table(src, "[*]", ["type"])),
    "table_batches": lambda src: [t for chunk in jolvan.table_batches(src, "[*]", ["type"])
                                  for t in first_column(chunk)],
    "group_by": lambda src: sorted(
        t for t, n in zip(*jolvan.group_by(src, "[*]", "type", {"n": "count"}).to_dict().values())
        for _ in range(n)),
    "ndjson_lines": lambda src: [json.loads(line)["type"] for line in
                                 jolvan.ndjson_lines(src, "[*]", fields=["type"])],
    "describe": lambda src: jolvan.describe(src).paths()["[].type"]["count"],
    "Query": lambda src: jolvan.Query(src, "[*].type", "value_counts").result().value_counts(),
}


def expected_answer(name):
    if name == "group_by":
        return sorted(EXPECTED_TYPES)
    if name == "describe":
        return len(EXPECTED_TYPES)
    if name == "Query":
        counts = {}
        for t in EXPECTED_TYPES:
            counts[t] = counts.get(t, 0) + 1
        return counts
    return EXPECTED_TYPES


@pytest.mark.parametrize("form", FORMS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("name", list(ENTRY_POINTS))
def test_every_entry_point_reads_path_like_sources(name, form):
    assert ENTRY_POINTS[name](form(EVENTS)) == expected_answer(name)


def test_query_labels_path_like_sources_by_their_text_and_dedups_them(tmp_path):
    (tmp_path / "a.json").write_text("[1, 2]")
    (tmp_path / "b.json").write_text("[3]")
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    q = jolvan.Query([a, BytesPath(b), str(a), jolvan.Source(b, name="bee")], "[*]", "count")
    assert q.sources == [str(a), str(b), str(a), "bee"]
    # Without names the same file is read once; with a named source in the run it is not.
    q = jolvan.Query([a, BytesPath(b), str(a)], "[*]", "count")
    assert q.sources == [str(a), str(b)]
    assert [q.result(i).count() for i in range(q.n_sources)] == [2, 1]
    q = jolvan.Query({"first": a, "second": pathlib.Path(b)}, "[*]", "count")
    assert q.sources == ["first", "second"]


def test_a_path_like_text_is_a_path_even_when_it_looks_like_json_or_a_url(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # A str that starts with "{" is JSON text; the same text as a Path names a file.
    name = "{odd}.json"
    (tmp_path / name).write_text('{"x": 5}')
    with pytest.raises(_errors.Corrupted):
        jolvan.Query(name, "x", "sum").result()
    assert jolvan.Query(pathlib.Path(name), "x", "sum").result().sum() == 5.0
    with pytest.raises(ValueError, match=r'^not a readable file: "s3:/bucket/key"$'):
        jolvan.Query(pathlib.Path("s3://bucket/key"), "x", "count")


def test_path_like_globs_expand(tmp_path):
    for name, text in [("a.json", "[1]"), ("b.json", "[1, 2]")]:
        (tmp_path / name).write_text(text)
    q = jolvan.Query(tmp_path / "*.json", "[*]", "count")
    assert [q.result(i).count() for i in range(q.n_sources)] == [1, 2]


def test_undecodable_bytes_paths_survive(tmp_path):
    raw_name = os.fsencode(str(tmp_path)) + b"/caf\xe9.json"
    with open(raw_name, "wb") as f:
        f.write(b"[1, 2, 3]")
    assert jolvan.Query(BytesPath(os.fsdecode(raw_name)), "[*]", "count").result().count() == 3
    # Through a glob too; the label shows the name repaired for display.
    q = jolvan.Query(tmp_path / "caf*.json", "[*]", "count")
    assert q.result().count() == 3
    assert q.sources == [str(tmp_path.resolve()) + "/caf\ufffd.json"]
    out = BytesPath(os.fsdecode(os.fsencode(str(tmp_path)) + b"/\xffout.ndjson"))
    assert jolvan.write_ndjson(BytesPath(os.fsdecode(raw_name)), out, "[*]") == 3
    with open(os.fsencode(str(tmp_path)) + b"/\xffout.ndjson", "rb") as f:
        assert f.read() == b"1\n2\n3\n"


def test_bytes_objects_stay_in_memory_data(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.json").write_text("[1]")
    # The bytes b"data.json" are JSON-less data, not the file of that name.
    with pytest.raises(_errors.Corrupted):
        jolvan.Query(b"data.json", "[*]", "count").result()


def test_errors_of_fspath_propagate_and_other_objects_are_refused():
    with pytest.raises(LookupError, match="no path today"):
        jolvan.Query(FailingPath(), "[*]", "count")
    with pytest.raises(LookupError, match="no path today"):
        jolvan.table(jolvan.Source(FailingPath()), "[*]", ["a"])
    with pytest.raises(ValueError, match="each source must be a path/glob string"):
        jolvan.items(42, "[*]")


@pytest.mark.parametrize("form", [pathlib.Path, lambda p: BytesPath(str(p))],
                         ids=["Path", "bytes PathLike"])
def test_writers_take_path_like_output_paths(tmp_path, form):
    columns = {"type": "type", "id": "id"}
    expected = jolvan.table(EVENTS, "[*]", columns).to_arrow()

    assert jolvan.write_parquet(EVENTS, form(tmp_path / "t.parquet"), "[*]", columns) == 30
    assert pyarrow.parquet.read_table(tmp_path / "t.parquet").equals(expected)

    assert jolvan.write_csv(EVENTS, form(tmp_path / "t.csv"), "[*]", columns) == 30
    csv = pyarrow.csv.read_csv(tmp_path / "t.csv")
    assert csv.column("type").to_pylist() == EXPECTED_TYPES

    assert jolvan.write_ndjson(EVENTS, form(tmp_path / "t.ndjson.gz"), "[*]",
                               fields=["type"]) == 30
    lines = gzip.decompress((tmp_path / "t.ndjson.gz").read_bytes()).splitlines()
    assert [json.loads(line)["type"] for line in lines] == EXPECTED_TYPES


@pytest.mark.parametrize("call", [
    lambda path: jolvan.write_parquet(EVENTS, path, "[*]", ["id"]),
    lambda path: jolvan.write_csv(EVENTS, path, "[*]", ["id"]),
    lambda path: jolvan.write_ndjson(EVENTS, path, "[*]"),
], ids=["write_parquet", "write_csv", "write_ndjson"])
def test_writers_refuse_other_path_types(call):
    with pytest.raises(TypeError, match="^path must be str or os.PathLike, not int$"):
        call(3)
    with pytest.raises(TypeError, match="^path must be str or os.PathLike, not bytes$"):
        call(b"out.ndjson")
