"""group_by() over one source scanned in parallel byte ranges (mode left to the run, two
threads, a plain file or bytes of NDJSON) gives the serial table, checked against mode="batched"
(never split) and against a reference computed with the json module. JOLVAN_RANGE_BYTES makes
ranges tiny, so that small inputs split into many ranges, with cuts inside multi-line records."""

import json
import math
import pathlib
import random

import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = sorted((DATA / "corpus").iterdir())

SHAPE = "data does not fit the requested shape: "
AGG = {"n": "count", "size": ("sum", "size"), "low": ("min", "size"), "high": ("max", "size"),
       "avg": ("mean", "size"), "actors": ("count_unique", "actor"),
       "first": ("first", "actor"), "last": ("last", "actor")}


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def as_list(column):
    if hasattr(column, "tolist"):
        return [None if isinstance(x, float) and math.isnan(x) else x for x in column.tolist()]
    return list(column)


def rows_of(table):
    return [list(row) for row in zip(*(as_list(c) for c in table.to_dict().values()))]


def outcome(source, by="type", agg=AGG, **kwargs):
    """The table's rows, or the error's type and text."""
    try:
        return rows_of(jolvan.group_by(source, "", by, agg, **kwargs))
    except (_errors.Incomplete, _errors.Corrupted, ValueError) as error:
        return type(error), str(error)


def serial_and_split(source, **kwargs):
    return outcome(source, mode="batched", **kwargs), outcome(source, **kwargs)


def events(count, seed=0):
    """Missing and null keys, 1 and 1.0 as one key, floats whose sum depends on the order,
    integer sums past 2^63 (as floats, since a decimal is in every group), big integers."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"actor": "a%d" % rng.randrange(40)}
        key = rng.choice(["push", "fork", None, 1, 1.0, "watch", "missing"])
        if key != "missing":
            record["type"] = key
        # Integers are multiples of 2^40, so that their exact sums convert to float exactly.
        size = rng.choice([0.1, 1e16, -3.3e-5, rng.randrange(1000) << 40, 2**62, None, 10**20])
        if size is not None or rng.random() < 0.5:
            record["size"] = size
        lines.append(json.dumps(record))
    return "\n".join(lines) + "\n"


def reference(text):
    """The expected rows, folded in input order with the json module."""
    groups = {}
    for line in text.splitlines():
        record = json.loads(line)
        key = record.get("type")
        state = groups.setdefault(key, {"n": 0, "ints": 0, "floats": 0.0, "seen": False,
                                        "low": None, "high": None, "sum": 0.0, "count": 0,
                                        "actors": set(), "first": None, "last": None})
        state["n"] += 1
        size = record.get("size")
        if size is not None:
            state["seen"] = True
            if isinstance(size, int) and -2**63 <= size < 2**63:
                state["ints"] += size
            else:
                state["floats"] += float(size)
            x = float(size)
            state["low"] = x if state["low"] is None or x < state["low"] else state["low"]
            state["high"] = x if state["high"] is None or x > state["high"] else state["high"]
            state["sum"] += x
            state["count"] += 1
        state["actors"].add(record["actor"])
        state["first"] = state["first"] or record["actor"]
        state["last"] = record["actor"]
    return [[key, s["n"], float(s["ints"]) + s["floats"] if s["seen"] else None, s["low"],
             s["high"], s["sum"] / s["count"] if s["count"] else None, len(s["actors"]),
             s["first"], s["last"]] for key, s in groups.items()]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_split_tables_match_the_serial_run_and_the_json_module(tiny_ranges, tmp_path, seed):
    text = events(600, seed)
    path = tmp_path / "events.ndjson"
    path.write_text(text)
    expected = reference(text)
    for source in (text.encode(), str(path)):
        serial, split = serial_and_split(source)
        assert split == serial
        assert split == expected


def test_exact_integer_sums_past_int64_in_the_middle(tiny_ranges):
    big = 2**63 - 1
    lines = [{"type": "t", "size": big}] * 40 + [{"type": "t", "size": -big}] * 40
    text = "".join(json.dumps(r) + "\n" for r in lines).encode()
    serial, split = serial_and_split(text, agg={"s": ("sum", "size")})
    assert split == serial == [["t", 0]]


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_corpus_files_give_the_serial_outcome(tiny_ranges, path):
    for by in ("type", "actor.login"):
        serial, split = serial_and_split(str(path), by=by,
                                         agg={"n": "count", "u": ("count_unique", "id")})
        assert split == serial


def test_pretty_printed_records_where_every_cut_is_wrong(tiny_ranges):
    records = [{"type": "t%d" % (i % 3), "size": i / 7, "actor": "a%d" % i} for i in range(150)]
    text = "".join(json.dumps(r, indent=2) + "\n" for r in records).encode()
    serial, split = serial_and_split(text)
    assert split == serial
    assert len(split) == 3


@pytest.mark.parametrize("damage", ["truncate", "bracket", "garbage", "scalar"])
def test_malformed_input_gives_the_serial_error_and_offset(tiny_ranges, damage):
    text = events(400, seed=5)
    middle = text.index("\n", len(text) // 2) + 1
    text = {"truncate": text[: middle + 17],
            "bracket": text[:middle] + "]" + text[middle:],
            "garbage": text[:middle] + '{"type": @}\n' + text[middle:],
            "scalar": text + "7\n"}[damage]
    raised = []
    for mode in ("batched", None):
        with pytest.raises((_errors.Incomplete, _errors.Corrupted)) as caught:
            jolvan.group_by(text.encode(), "", "type", AGG, mode=mode)
        raised.append((type(caught.value), str(caught.value), caught.value.offset))
    assert raised[1] == raised[0]


def test_shape_errors_and_the_group_limit_are_the_serial_ones(tiny_ranges):
    text = events(400, seed=6)
    # Seven groups in all (1 and 1.0 are one, missing and null another): five only pass the
    # limit once the ranges are merged.
    serial, split = serial_and_split(text.encode(), max_groups=4)
    assert split == serial
    assert "max_groups=4" in split[1]
    assert serial_and_split(text.encode(), max_groups=5)[1] == reference(text)
    # A string under sum in the last range, and an on_multi error.
    bad = text + json.dumps({"type": "push", "size": "big", "actor": "z"}) + "\n"
    serial, split = serial_and_split(bad.encode())
    assert split == serial and split[1].startswith(SHAPE)
    multi = text + json.dumps({"type": ["a", "b"], "actor": "z"}) + "\n"
    serial, split = serial_and_split(multi.encode(), by="type[*]")
    assert split == serial and split[1].startswith(SHAPE)


def escaped(text):
    """A JSON string literal of `text` with every ASCII letter written as a \\u escape."""
    return '"' + "".join("\\u%04x" % ord(c) if c.isalpha() else c for c in text) + '"'


@pytest.mark.parametrize("keys", ["strings", "integers", "mixed"])
def test_keys_and_distinct_values_read_in_place_equal_their_decoded_forms(tiny_ranges, keys):
    """Keys and count_unique values kept compactly (all strings, all integers) are looked up by
    their decoded text or integer: an escaped spelling is the same key or value as the plain
    one, 1 and 1.0 are one, "5" and 5 are two, a missing key and a null one group."""
    rng = random.Random(11)
    lines = []
    for i in range(500):
        name = rng.choice(["push", "fork", "wätch", ""])
        if keys == "strings":
            key = rng.choice([json.dumps(name), escaped(name)])
        elif keys == "integers":
            key = str(rng.choice([0, 7, -3, 2**63 - 1]))
        else:
            key = rng.choice([json.dumps(name), escaped(name), "1", "1.0", "10e-1", "null", None])
        actor = "a%d" % rng.randrange(30)
        actor_text = rng.choice([json.dumps(actor), escaped(actor)])
        if rng.random() < 0.2:
            actor_text = rng.choice(["5", "6", "6.0", '"5"', escaped("5")])
        size = str(rng.choice([1, -2, 2**40]))
        fields = ([] if key is None else ['"type":' + key]) + ['"actor":' + actor_text,
                                                               '"size":' + size]
        lines.append("{" + ",".join(fields) + "}")
    text = "\n".join(lines) + "\n"
    expected = {}
    for line in lines:
        record = json.loads(line)
        key = record.get("type")
        key = 1 if key == 1.0 and not isinstance(key, str) else key
        state = expected.setdefault(key, [0, 0, set(), None, None])
        state[0] += 1
        state[1] += record["size"]
        state[2].add(record["actor"])
        state[3] = record["actor"] if state[3] is None else state[3]
        state[4] = record["actor"]
    agg = {"n": "count", "s": ("sum", "size"), "u": ("count_unique", "actor"),
           "f": ("first", "actor"), "l": ("last", "actor")}
    serial, split = serial_and_split(text.encode(), agg=agg)
    assert split == serial
    assert [[key] + row[1:] for key, row in zip(expected, split)] == [
        [key, n, s, len(u), f, l] for key, (n, s, u, f, l) in expected.items()]
    assert [row[0] for row in split] == list(expected)


@pytest.mark.parametrize("rows", ["[*]", "[1:]"])
def test_one_big_array_is_split_between_elements_with_the_serial_groups(tiny_ranges, rows):
    text = events(600, seed=7)
    array = "[\n" + ",\n".join(text.splitlines()) + "\n]\n"
    serial = rows_of(jolvan.group_by(array, rows, "type", AGG, mode="batched"))
    assert rows_of(jolvan.group_by(array, rows, "type", AGG)) == serial
    if rows == "[*]":
        assert serial == reference(text)


def test_distinct_strings_merged_from_many_ranges(monkeypatch):
    """Ranges of a few dozen rows each merge sets of many strings into growing ones: short and
    long strings, and strings that differ only by trailing NUL characters, each counted once
    per group as the json module counts them."""
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "4000")
    rng = random.Random(5)
    pool = []
    for i in range(900):
        base = "x" * rng.randrange(0, 20) + str(i)
        pool.append(base)
        if i % 7 == 0:
            pool.extend([base + "\0", base + "\0\0"])
    pool.append("")
    lines = [json.dumps({"type": rng.choice(["push", "fork", "watch"]),
                         "actor": rng.choice(pool)}) for _ in range(6000)]
    text = ("\n".join(lines) + "\n").encode()
    expected = {}
    for line in lines:
        record = json.loads(line)
        expected.setdefault(record["type"], set()).add(record["actor"])
    agg = {"u": ("count_unique", "actor")}
    serial, split = serial_and_split(text, agg=agg)
    assert split == serial
    assert split == [[key, len(actors)] for key, actors in expected.items()]
