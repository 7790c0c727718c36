"""table() over one source scanned in parallel byte ranges (mode left to the run, two threads,
no limit, a plain file or bytes of NDJSON) gives the serial table — rows in order, column types
— and the serial errors, checked against mode="batched" (never split) and the json module.
JOLVAN_RANGE_BYTES makes ranges tiny, so that small inputs split into many ranges."""

import json
import math
import pathlib
import random

import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = sorted((DATA / "corpus").iterdir())


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def as_list(column):
    if hasattr(column, "tolist"):
        return [None if isinstance(x, float) and math.isnan(x) else x for x in column.tolist()]
    return list(column)


def outcome(source, rows, columns, **kwargs):
    try:
        t = jolvan.table(source, rows, columns, **kwargs)
        return repr(t), {k: as_list(v) for k, v in t.to_dict().items()}
    except (_errors.Incomplete, _errors.Corrupted, ValueError) as error:
        return type(error), str(error), getattr(error, "offset", None)


def serial_and_split(source, rows, columns, **kwargs):
    return (outcome(source, rows, columns, mode="batched", **kwargs),
            outcome(source, rows, columns, **kwargs))


def records(count, seed=0):
    """Columns that stay integers for a while and then meet a float, a string or null."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"id": i, "name": "n%d" % rng.randrange(9),
                  "v": i if i < count * 3 // 4 else rng.choice([1.5, "x", None, 2**70])}
        if rng.random() < 0.3:
            record["tags"] = ["t%d" % rng.randrange(4) for _ in range(rng.randrange(3))]
        lines.append(json.dumps(record, indent=2 if rng.random() < 0.05 else None))
    return "\n".join(lines) + "\n"


COLUMNS = {"id": "id", "name": "name", "v": "v", "tag": "tags[0]"}


def test_split_tables_match_the_serial_run_and_the_json_module(tiny_ranges, tmp_path):
    text = records(500)
    path = tmp_path / "records.ndjson"
    path.write_text(text)
    for source in (text.encode(), str(path)):
        serial, split = serial_and_split(source, "", COLUMNS)
        assert split == serial
    expected = [json.loads(line) for line in text.replace("\n  ", " ").replace("\n}", "}")
                .replace("\n]", "]").splitlines()]
    assert split[1]["id"] == [r["id"] for r in expected]
    assert split[1]["name"] == [r["name"] for r in expected]


@pytest.mark.parametrize("kwargs", [{"on_multi": "list"}, {"on_multi": "last"},
                                    {"dtypes": {"id": "int32"}}, {"limit": 77}])
def test_policies_dtypes_and_limits(tiny_ranges, kwargs):
    text = records(300, seed=1).encode()
    serial, split = serial_and_split(text, "", {"id": "id", "tags": "tags[*]"}, **kwargs)
    assert split == serial


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_corpus_files_give_the_serial_outcome(tiny_ranges, path):
    serial, split = serial_and_split(str(path), "", {"type": "type", "id": "id",
                                                     "login": "actor.login"}, on_multi="first")
    assert split == serial


@pytest.mark.parametrize("damage", ["truncate", "bracket", "scalar", "multi"])
def test_errors_are_the_serial_ones(tiny_ranges, damage):
    text = records(300, seed=2)
    middle = text.index("\n{", len(text) // 2) + 1
    text = {"truncate": text[: middle + 9],
            "bracket": text[:middle] + "]" + text[middle:],
            "scalar": text + "5\n",
            "multi": text}[damage]
    serial, split = serial_and_split(text.encode(), "", {"id": "id", "tags": "tags[*]"})
    assert split == serial
    assert isinstance(split[0], type)


def typed_late(count, seed):
    """Strings and integers kept compactly by every range, with rows that miss them, rows where
    they match twice, escapes and non-ASCII text; and columns whose type only a late row
    decides: a float or a string after integers, an explicit null after strings."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"n": i, "late": i if i < count - 5 else rng.choice([2.5, "x"]),
                  "f": i if i < count - 2 else 0.5}
        if rng.random() < 0.8:
            record["s"] = rng.choice(["a", "", "\u00e9t\u00e9", "q\"uote", "tab\t", "s%d" % i])
        if rng.random() < 0.3:
            record["k"] = [rng.randrange(100) for _ in range(rng.randrange(1, 3))]
        if rng.random() < 0.3:
            record["w"] = ["w%d" % rng.randrange(9) for _ in range(rng.randrange(1, 3))]
        if i > count // 2 and rng.random() < 0.5:
            record["tail"] = "t%d" % i
        record["z"] = None if i == count - 3 else "z"
        lines.append(json.dumps(record, ensure_ascii=rng.random() < 0.5))
    return ("\n".join(lines) + "\n").encode()


LATE_COLUMNS = {"n": "n", "late": "late", "f": "f", "s": "s", "k": "k[*]", "w": "w[*]", "tail": "tail",
                "z": "z", "none": "missing"}


@pytest.mark.parametrize("kwargs", [
    {"on_multi": "first"}, {"on_multi": "last"}, {"on_multi": "list"}, {},
    {"on_multi": "first", "dtypes": {"n": "int64", "s": "str", "w": "str", "z": "str?"}},
    {"on_multi": "last", "dtypes": {"late": "int64"}},
    {"on_multi": "last", "dtypes": {"z": "str"}},
    {"on_multi": "first", "dtypes": {"late": "float64", "n": "int32"}},
])
def test_columns_typed_by_every_range_are_the_serial_ones(tiny_ranges, kwargs):
    text = typed_late(400, seed=3)
    serial, split = serial_and_split(text, "", LATE_COLUMNS, **kwargs)
    assert split == serial
    if isinstance(split[0], str) and kwargs.get("on_multi") in ("first", "last"):
        pyarrow = pytest.importorskip("pyarrow")
        columns = {k: v for k, v in LATE_COLUMNS.items() if k not in ("late", "none")}
        tables = [jolvan.table(text, "", columns, mode=mode, **kwargs).to_arrow()
                  for mode in ("batched", None)]
        assert isinstance(tables[0], pyarrow.Table)
        assert tables[1].equals(tables[0])


def as_array(ndjson_text):
    """The records of NDJSON text as one top-level array, an element per line."""
    records_ = [json.loads(line) for line in ndjson_text.replace("\n  ", " ").replace("\n}", "}")
                .replace("\n]", "]").splitlines()]
    return "[\n" + ",\n".join(json.dumps(r) for r in records_) + "\n]\n", records_


@pytest.mark.parametrize("rows", ["[*]", "[3:]", "[*].tags"])
def test_one_big_array_is_split_between_elements_with_the_serial_table(tiny_ranges, rows):
    text, expected = as_array(records(500, seed=4))
    columns = COLUMNS if rows != "[*].tags" else {"first": "[0]"}
    serial, split = serial_and_split(text.encode(), rows, columns)
    assert split == serial
    if rows == "[*]":
        assert split[1]["id"] == [r["id"] for r in expected]
        assert split[1]["name"] == [r["name"] for r in expected]


@pytest.mark.parametrize("damage", ["truncate", "bracket", "garbage"])
def test_array_errors_are_the_serial_ones(tiny_ranges, damage):
    text, _ = as_array(records(300, seed=5))
    middle = text.index("\n{", len(text) // 2) + 1
    text = {"truncate": text[: middle + 9], "bracket": text[:middle] + "]" + text[middle:],
            "garbage": text[:middle] + "{\"id\": @},\n" + text[middle:]}[damage]
    serial, split = serial_and_split(text.encode(), "[*]", {"id": "id", "tags": "tags[*]"})
    assert split == serial
    assert isinstance(split[0], type)
