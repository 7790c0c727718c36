"""group_by(): argument forms and checks in order, every aggregate against a reference computed
with the json module over generated NDJSON (missing and null keys, numbers spelled differently,
exact sums past int64), output typing, the max_groups guard, and errors of bad input."""

import decimal
import inspect
import io
import json
import math
import random

import pytest

import jolvan
from jolvan import _errors
from peak_sampling import RESIDENT_KIB, peak_script

SIGNATURE = ("(source, rows, by, agg, *, on_multi='error', max_groups=Ellipsis, mode=None, "
             "use_float=False)")
SHAPE = "data does not fit the requested shape: "
UNKNOWN = ('; expected "count", "sum", "min", "max", "mean", "count_unique", "first", or '
           '"last"')


def ndjson(*records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


def as_list(column):
    """A column as a list, with the NaN of a float column's null rows as None."""
    if hasattr(column, "tolist"):
        return [None if isinstance(x, float) and math.isnan(x) else x for x in column.tolist()]
    return column


def rows_of(table):
    columns = [as_list(c) for c in table.to_dict().values()]
    return [list(row) for row in zip(*columns)]


EVENTS = ndjson(
    {"type": "push", "repo": {"name": "a/x"}, "size": 3, "actor": "ann"},
    {"type": "fork", "actor": "bob"},
    {"type": "push", "repo": {"name": "a/x"}, "size": 4, "actor": "bob"},
    {"type": "push", "repo": {"name": None}, "size": 2.5, "actor": "ann"},
    {"type": "watch", "repo": {"name": "b/y"}, "actor": "cy"},
)


# ---- Arguments ------------------------------------------------------------------------------

def test_signature_and_registration():
    assert str(inspect.signature(jolvan.group_by)) == SIGNATURE
    names = jolvan.__all__
    assert names[names.index("table") + 1] == "group_by"


@pytest.mark.parametrize("by, agg, error, message", [
    (5, {"n": "count"}, ValueError,
     "by= must be a {name: path} dict, a path string, or a list of paths"),
    (["a", 1], {"n": "count"}, ValueError,
     "by= must be a {name: path} dict, a path string, or a list of paths"),
    ({"k": 1}, {"n": "count"}, TypeError, None),
    ({1: "k"}, {"n": "count"}, TypeError, None),
    ("k", {"n": ("sum", "v", "w")}, ValueError,
     'agg "n" must be "count" or an (op, path) tuple'),
    ("k", {"n": ()}, ValueError, 'agg "n" must be "count" or an (op, path) tuple'),
    ("k", {"n": ["sum", "v"]}, ValueError, 'agg "n" must be "count" or an (op, path) tuple'),
    ("k", {"n": 3}, ValueError, 'agg "n" must be "count" or an (op, path) tuple'),
    ("k", {"n": "median"}, ValueError, 'unknown aggregate "median" for "n"' + UNKNOWN),
    ("k", {"n": ("Mean", "v")}, ValueError, 'unknown aggregate "Mean" for "n"' + UNKNOWN),
    ("k", {"n": ("count", "v")}, ValueError,
     'aggregate "n": "count" counts rows and takes no path'),
    ("k", {"n": "sum"}, ValueError, 'aggregate "n" (sum) needs a path: ("sum", "some.path")'),
    ("k", {"n": ("avg",)}, ValueError, 'aggregate "n" (avg) needs a path: ("avg", "some.path")'),
    ("k", {"n": (3, "v")}, TypeError, None),
    ("k", {"n": ("sum", 3)}, TypeError, None),
    ("k", {1: "count"}, TypeError, None),
    ("k", {}, ValueError, "agg= must name at least one aggregate"),
    ("k", ["count"], ValueError, "agg= must be a {name: op} dict"),
    ("repo", {"repo": "count"}, ValueError,
     'output column "repo" appears more than once across by= and agg='),
    (["a", "a"], {"n": "count"}, ValueError,
     'output column "a" appears more than once across by= and agg='),
    ([], {"n": "count"}, ValueError, "invalid input: group_by needs at least one key column (by=)"),
    ({}, {"n": "count"}, ValueError, "invalid input: group_by needs at least one key column (by=)"),
    ("", {"n": "count"}, ValueError, 'invalid input: column "" has an empty path'),
    ("k[", {"n": "count"}, ValueError, 'failed to compile query "k["'),
])
def test_argument_errors(by, agg, error, message):
    with pytest.raises(error) as caught:
        jolvan.group_by(b'{"k": 1, "v": 2}', "", by, agg)
    if message:
        assert str(caught.value).startswith(message)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"on_multi": "all"}, ValueError,
     'on_multi must be "error", "first", "last" or "list", not "all"'),
    ({"max_groups": -1}, OverflowError, None),
    ({"max_groups": "5"}, TypeError, "argument 'max_groups'"),
    ({"mode": "fast"}, ValueError, "unknown mode \"fast\"; expected 'auto', 'pipelined', or 'batched'"),
    ({"use_float": 1}, TypeError, "argument 'use_float'"),
    ({"rows": 3}, TypeError, None),
    ({"rows": "a["}, ValueError, 'failed to compile query "(a[).(k)"'),
])
def test_keyword_errors(kwargs, error, message):
    arguments = {"rows": ""}
    arguments.update(kwargs)
    rows = arguments.pop("rows")
    with pytest.raises(error) as caught:
        jolvan.group_by(b'{"k": 1}', rows, "k", {"n": "count"}, **arguments)
    if message:
        assert str(caught.value).startswith(message)


def test_checks_in_order(tmp_path):
    missing = str(tmp_path / "missing.ndjson")
    # by before agg, each agg item in order, names before on_multi, all before the source.
    with pytest.raises(ValueError, match="^by= must be"):
        jolvan.group_by(missing, "", 5, {"n": "median"})
    with pytest.raises(ValueError, match='^unknown aggregate "median" for "a"'):
        jolvan.group_by(missing, "", "k", {"a": "median", "b": ("sum",)})
    with pytest.raises(ValueError, match="^agg= must name at least one"):
        jolvan.group_by(missing, "", ["k", "k"], {}, on_multi="all")
    with pytest.raises(ValueError, match="^output column"):
        jolvan.group_by(missing, "", ["k", "k"], {"n": "count"}, on_multi="all")
    with pytest.raises(ValueError, match="^on_multi must be"):
        jolvan.group_by(missing, "", "k", {"n": "count"}, on_multi="all")


def test_single_source_rule(tmp_path):
    for name in ("a.ndjson", "b.ndjson"):
        (tmp_path / name).write_bytes(b'{"k": 1}\n')
    with pytest.raises(ValueError) as caught:
        jolvan.group_by(str(tmp_path / "*.ndjson"), "", "k", {"n": "count"})
    assert str(caught.value) == ("table() takes a single source, got 2 (rows from different "
                                 "sources would have no defined order)")


def test_by_and_agg_forms():
    by_str = jolvan.group_by(EVENTS, "", "type", {"n": "count"})
    assert by_str.names == ["type", "n"]
    by_list = jolvan.group_by(EVENTS, "", ("type", "repo.name"), {"n": ("count",)})
    assert by_list.names == ["type", "repo.name", "n"]
    by_dict = jolvan.group_by(EVENTS, "", {"t": "type"},
                              {"avg": ("avg", "size"), "mean": ("mean", "size")})
    assert by_dict.names == ["t", "avg", "mean"]
    assert rows_of(by_dict) == [["push", 9.5 / 3, 9.5 / 3], ["fork", None, None],
                                ["watch", None, None]]


# ---- Results --------------------------------------------------------------------------------

def test_events_by_repo_with_missing_and_null_keys():
    t = jolvan.group_by(EVENTS, "", {"repo": "repo.name"},
                        {"n": "count", "size": ("sum", "size"),
                         "actors": ("count_unique", "actor"), "first": ("first", "actor"),
                         "last": ("last", "actor"), "low": ("min", "size"),
                         "high": ("max", "size")})
    assert repr(t) == ("Table(3 rows, [repo:str, n:int64, size:float64, actors:int64, "
                       "first:str, last:str, low:float64, high:float64])")
    assert t.bytes_covered is None and len(t) == 3
    # Rows without repo.name and with an explicit null form one group whose key is None.
    assert rows_of(t) == [["a/x", 2, 7.0, 2, "ann", "bob", 3.0, 4.0],
                          [None, 2, 2.5, 2, "bob", "ann", 2.5, 2.5],
                          ["b/y", 1, None, 1, "cy", "cy", None, None]]


def test_output_types():
    data = ndjson({"k": 1, "v": 2}, {"k": 1, "v": 3}, {"k": 2, "v": None}, {"k": None})
    t = jolvan.group_by(data, "", "k", {"n": "count", "s": ("sum", "v"), "lo": ("min", "v"),
                                         "m": ("mean", "v"), "u": ("count_unique", "v"),
                                         "f": ("first", "v")})
    assert t.dtypes == [("k", "int64"), ("n", "int64"), ("s", "int64"), ("lo", "float64"),
                        ("m", "float64"), ("u", "int64"), ("f", "int64")]
    # A group that saw only nulls or nothing: sum, min, mean and first null, count its rows.
    assert rows_of(t) == [[1, 2, 5, 2.0, 2.5, 2, 2], [2, 1, None, None, None, 0, None],
                          [None, 1, None, None, None, 0, None]]


def test_exact_sums():
    big = 2**62
    over = ndjson({"k": "a", "v": big}, {"k": "a", "v": big})
    with pytest.raises(ValueError) as caught:
        jolvan.group_by(over, "", "k", {"s": ("sum", "v")})
    assert str(caught.value) == (SHAPE + 'group_by aggregate "s" (sum) overflows int64 in one '
                                 "group \u2014 an exact integer sum cannot represent it")
    # Past int64 on the way, back inside at the end: exact.
    back = ndjson({"k": "a", "v": big}, {"k": "a", "v": big}, {"k": "a", "v": -big - 5})
    assert rows_of(jolvan.group_by(back, "", "k", {"s": ("sum", "v")})) == [["a", big - 5]]
    # One decimal anywhere makes the column float64; an integer sum that a double cannot hold
    # exactly then fails.
    floats = ndjson({"k": "a", "v": 1}, {"k": "b", "v": 0.25})
    t = jolvan.group_by(floats, "", "k", {"s": ("sum", "v")})
    assert t.dtypes[1] == ("s", "float64") and rows_of(t) == [["a", 1.0], ["b", 0.25]]
    inexact = ndjson({"k": "a", "v": 2**53 + 1}, {"k": "b", "v": 0.5})
    with pytest.raises(ValueError) as caught:
        jolvan.group_by(inexact, "", "k", {"s": ("sum", "v")})
    assert str(caught.value) == (
        SHAPE + 'group_by aggregate "s" (sum): a float elsewhere in the column forces float64, '
        "but one group's exact integer sum (9007199254740993) is not representable in float64")


@pytest.mark.parametrize("value, held", [
    ('"3"', "a string"), ("true", "a boolean"), ("[1]", "an array"), ('{"a": 1}', "an object"),
])
@pytest.mark.parametrize("op", ["sum", "min", "max", "mean"])
def test_numeric_ops_refuse_other_values(op, value, held):
    data = b'{"k": 1, "v": 2}\n{"k": 1, "v": ' + value.encode() + b"}\n"
    with pytest.raises(ValueError) as caught:
        jolvan.group_by(data, "", "k", {"agg": (op, "v")})
    assert str(caught.value) == (SHAPE + f'group_by aggregate "agg" ({op}) expects numbers, but '
                                 f"the path produced {held}")


def test_mixed_keys_and_first_spelling():
    data = ndjson({"k": 1.0}, {"k": 1}, {"k": "1"}, {"k": True}, {"k": [1, 2]}, {"k": [1.0, 2]})
    t = jolvan.group_by(data, "", "k", {"n": "count"})
    assert t.dtypes[0] == ("k", "object")
    keys, counts = t.to_dict().values()
    assert [type(k) for k in keys] == [decimal.Decimal, str, bool, list]
    assert keys == [decimal.Decimal("1.0"), "1", True, [1, 2]]
    assert as_list(counts) == [2, 1, 1, 2]
    # use_float is recorded in the table and applies to its Python values.
    keys = jolvan.group_by(data, "", "k", {"n": "count"}, use_float=True).to_dict()["k"]
    assert keys[0] == 1.0 and type(keys[0]) is float


def test_rows_path_several_keys_and_on_multi():
    doc = json.dumps({"events": [{"a": 1, "tags": ["x", "y"]}, {"a": 1, "tags": ["y"]},
                                 {"a": 2, "tags": []}]})
    with pytest.raises(ValueError, match='column "t" matched 2 times in one row'):
        jolvan.group_by(doc, "events[*]", {"a": "a"}, {"t": ("first", "tags[*]")})
    t = jolvan.group_by(doc, "events[*]", {"a": "a", "t": "tags[*]"}, {"n": "count"},
                        on_multi="last")
    assert rows_of(t) == [[1, "y", 2], [2, None, 1]]
    t = jolvan.group_by(doc, "events[*]", "a", {"t": ("last", "tags[*]")}, on_multi="list")
    assert rows_of(t) == [[1, "y"], [2, None]]


def test_max_groups():
    data = b"".join(b'{"k": %d}\n' % i for i in range(1_000_001))
    with pytest.raises(ValueError) as caught:
        jolvan.group_by(data, "", "k", {"n": "count"})
    assert str(caught.value) == (
        SHAPE + "group_by exceeded max_groups=1000000 distinct groups; raise max_groups= if this "
        "cardinality is intended (memory is proportional to the number of groups)")
    t = jolvan.group_by(data, "", "k", {"n": "count"}, max_groups=None)
    assert t.n_rows == 1_000_001
    keys = t.column("k")
    assert keys[0] == 0 and keys[-1] == 1_000_000
    small = b"".join(b'{"k": %d}\n' % (i % 5) for i in range(20))
    assert jolvan.group_by(small, "", "k", {"n": "count"}, max_groups=5).n_rows == 5
    with pytest.raises(ValueError, match="exceeded max_groups=2 distinct"):
        jolvan.group_by(small, "", "k", {"n": "count"}, max_groups=2)


# ---- Against a reference computed in Python --------------------------------------------------

def norm(value):
    """A value by equality as group keys and distinct counts see it: numbers by exact value
    (1 == 1.0, but True is no number), arrays element by element."""
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float, decimal.Decimal)):
        return ("number", decimal.Decimal(value).normalize() if value else decimal.Decimal(0))
    if isinstance(value, str):
        return ("string", value)
    if isinstance(value, list):
        return ("array", tuple(norm(v) for v in value))
    raise AssertionError(value)


MISSING = object()


def get(record, path):
    for part in path.split("."):
        if not isinstance(record, dict) or part not in record:
            return MISSING
        record = record[part]
    return record


def reference(lines, key, value):
    """Every aggregate of `value` per `key`, computed from json.loads of each line."""
    groups = {}
    for line in lines:
        record = json.loads(line, parse_float=decimal.Decimal)
        k = get(record, key)
        k = None if k is MISSING else k
        g = groups.setdefault(norm(k), {"key": k, "n": 0, "ints": 0, "floats": 0.0,
                                        "seen": False, "float_seen": False, "lo": None,
                                        "hi": None, "total": 0.0, "count": 0, "distinct": set(),
                                        "first": None, "last": None})
        g["n"] += 1
        v = get(record, value)
        if v is MISSING or v is None:
            continue
        g["distinct"].add(norm(v))
        if g["first"] is None:
            g["first"] = v
        g["last"] = v
        if isinstance(v, bool) or not isinstance(v, (int, decimal.Decimal)):
            continue
        g["seen"] = True
        if isinstance(v, int) and -2**63 <= v < 2**63:
            g["ints"] += v
        else:
            g["floats"] += float(v)
            g["float_seen"] = True
        as_double = float(v)
        g["lo"] = as_double if g["lo"] is None else min(g["lo"], as_double)
        g["hi"] = as_double if g["hi"] is None else max(g["hi"], as_double)
        g["total"] += as_double
        g["count"] += 1
    return list(groups.values())


def random_lines(rng, count, numbers_only, big=False):
    keys = [MISSING, None, 1, 1.0, "10e-1", "a", "b", True, 2, 0, "-0", [1, 2], [1.0, 2]]
    values = [MISSING, None, 0, 1, -7, 2**40, 12345678901, "2.5", "1e3", "-0.125"]
    if big:
        # Sums that leave int64, or that a double cannot hold exactly.
        values = [2**62, 2**62 + 1, -(2**62) - 3, -(2**61), 2**63 - 1, -(2**63), 5, MISSING]
        if rng.random() < 0.5:
            values.append("0.5")
    if not numbers_only:
        values += ['"x"', '"y"', "true", "[1, 2]"]
    lines = []
    for _ in range(count):
        parts = []
        k = rng.choice(keys)
        if k is not MISSING:
            parts.append('"k": ' + (k if isinstance(k, str) and k not in ("a", "b")
                                    else json.dumps(k)))
        v = rng.choice(values)
        if v is not MISSING:
            parts.append('"v": ' + (v if isinstance(v, str) else json.dumps(v)))
        parts.append('"pad": "%s"' % ("z" * rng.randrange(40)))
        rng.shuffle(parts)
        lines.append("{" + ", ".join(parts) + "}")
    return lines


def sum_refusal(expected):
    """The Shape error the sum column must raise, or None: an integer sum outside int64 in an
    integer column, or one a double cannot hold in a float column (the first such group)."""
    if any(g["float_seen"] for g in expected):
        for g in expected:
            if g["seen"] and int(float(g["ints"])) != g["ints"]:
                return (f"but one group's exact integer sum ({g['ints']}) is not representable "
                        "in float64")
        return None
    if any(g["seen"] and not -2**63 <= g["ints"] < 2**63 for g in expected):
        return "overflows int64 in one group"
    return None


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("mode", ["batched", "pipelined"])
@pytest.mark.parametrize("big", [False, True])
def test_numeric_aggregates_against_reference(seed, mode, big):
    rng = random.Random(seed)
    lines = random_lines(rng, rng.choice([10, 300, 5000]), numbers_only=True, big=big)
    data = ("\n".join(lines) + "\n").encode()
    aggregates = {"n": "count", "s": ("sum", "v"), "lo": ("min", "v"), "hi": ("max", "v"),
                  "m": ("avg", "v"), "u": ("count_unique", "v"), "f": ("first", "v"),
                  "l": ("last", "v")}
    expected = reference(lines, "k", "v")
    refusal = sum_refusal(expected)
    if refusal:
        with pytest.raises(ValueError) as caught:
            jolvan.group_by(data, "", {"key": "k"}, aggregates, mode=mode)
        assert str(caught.value).startswith(SHAPE + 'group_by aggregate "s" (sum)')
        assert refusal in str(caught.value)
        return
    t = jolvan.group_by(data, "", {"key": "k"}, aggregates, mode=mode)
    got = rows_of(t)
    assert len(got) == len(expected)
    float_column = any(g["float_seen"] for g in expected)
    for row, g in zip(got, expected):
        key, n, s, lo, hi, m, u, f, last = row
        assert norm(key) == norm(g["key"])
        assert n == g["n"]
        if not g["seen"]:
            assert s is None
        elif float_column:
            assert s == float(g["ints"]) + g["floats"]
        else:
            assert s == g["ints"] and isinstance(s, int)
        assert lo == g["lo"] and hi == g["hi"]
        assert m == (g["total"] / g["count"] if g["count"] else None)
        assert u == len(g["distinct"])
        assert norm(f) == norm(g["first"]) and norm(last) == norm(g["last"])


@pytest.mark.parametrize("seed", range(4))
def test_distinct_first_last_of_any_value_against_reference(seed):
    rng = random.Random(100 + seed)
    lines = random_lines(rng, 2000, numbers_only=False)
    data = ("\n".join(lines) + "\n").encode()
    t = jolvan.group_by(data, "", "k", {"u": ("count_unique", "v"), "f": ("first", "v"),
                                        "l": ("last", "v"), "n": "count"})
    expected = reference(lines, "k", "v")
    got = rows_of(t)
    assert [norm(row[0]) for row in got] == [norm(g["key"]) for g in expected]
    assert [row[1:] for row in got] == [[len(g["distinct"]), g["first"], g["last"], g["n"]]
                                        for g in expected]


def test_corpus_events_against_reference():
    from pathlib import Path
    events = json.loads((Path(__file__).resolve().parents[1] / "data" / "corpus" /
                         "github_events.json").read_text(encoding="utf-8"))
    lines = [json.dumps(e) for e in events] * 3
    data = ("\n".join(lines) + "\n").encode()
    t = jolvan.group_by(data, "", "type", {"n": "count", "size": ("sum", "payload.size"),
                                           "actors": ("count_unique", "actor.login")})
    by_type = {}
    for e in events * 3:
        g = by_type.setdefault(e["type"], [0, None, set()])
        g[0] += 1
        size = e.get("payload", {}).get("size")
        if size is not None:
            g[1] = (g[1] or 0) + size
        g[2].add(e["actor"]["login"])
    assert rows_of(t) == [[k, n, s, len(a)] for k, (n, s, a) in by_type.items()]


# ---- Sources and bad input ------------------------------------------------------------------

def test_sources(tmp_path):
    path = tmp_path / "events.ndjson"
    path.write_bytes(EVENTS)
    expected = rows_of(jolvan.group_by(EVENTS, "", "type", {"n": "count"}))
    assert rows_of(jolvan.group_by(str(path), "", "type", {"n": "count"})) == expected
    assert rows_of(jolvan.group_by(io.BytesIO(EVENTS), "", "type", {"n": "count"})) == expected
    assert rows_of(jolvan.group_by([jolvan.Source(EVENTS)], "", "type", {"n": "count"})) == expected


@pytest.mark.parametrize("data, cls", [
    (b'{"k": 1}\n{"k": [1, 2', _errors.Incomplete),
    (b'{"k": 1}]', _errors.Corrupted),
    (b'{"k": x}', _errors.Corrupted),
])
def test_bad_input_raises_and_returns_nothing(data, cls):
    with pytest.raises(cls) as caught:
        jolvan.group_by(data, "", "k", {"n": "count"})
    assert caught.value.recover() == []


def test_read_errors_and_interrupts():
    class Broken(io.RawIOBase):
        def readable(self):
            return True

        def read(self, n=-1):
            raise OSError("disk on fire")

    with pytest.raises(RuntimeError, match="error reading source #0"):
        jolvan.group_by(Broken(), "", "k", {"n": "count"})

    class Interrupting:
        def read(self, n=-1):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        jolvan.group_by(Interrupting(), "", "k", {"n": "count"})


def test_result_is_a_table_with_its_adapters():
    pyarrow = pytest.importorskip("pyarrow")
    t = jolvan.group_by(EVENTS, "", "type", {"n": "count", "s": ("sum", "size")})
    arrow = t.to_arrow()
    assert arrow.column_names == ["type", "n", "s"]
    assert arrow.column("n").type == pyarrow.int64()
    assert arrow.column("s").to_pylist() == [9.5, None, None]
    with pytest.raises(RuntimeError, match="already been converted"):
        t.to_dict()
    pandas = pytest.importorskip("pandas")
    frame = jolvan.group_by(EVENTS, "", "type", {"n": "count"}).to_pandas()
    assert isinstance(frame, pandas.DataFrame) and list(frame["n"]) == [3, 1, 1]


# ---- Memory ---------------------------------------------------------------------------------

GROUP_BY_CALL = """t = jolvan.group_by(sys.argv[1], "", "k", {"n": "count", "s": ("sum", "v"),
                                           "u": ("count_unique", "u"), "l": ("last", "pad")})"""


def test_memory_does_not_grow_with_the_row_count(tmp_path):
    import subprocess
    import sys

    def peak_growth_kib(rows):
        path = tmp_path / f"rows{rows}.ndjson"
        with open(path, "w") as out:
            for start in range(0, rows, 10_000):
                out.write("".join(f'{{"k": {i % 10}, "v": {i}, "u": {i % 1000}, '
                                  f'"pad": "{"x" * 40}"}}\n'
                                  for i in range(start, min(rows, start + 10_000))))
        script = peak_script(GROUP_BY_CALL, RESIDENT_KIB)
        done = subprocess.run([sys.executable, "-c", script, str(path)], check=True,
                              capture_output=True, text=True)
        return int(done.stdout.strip())

    small = peak_growth_kib(200_000)
    large = peak_growth_kib(1_000_000)
    # Five times the rows (about 60 MB more input, over 3 million more cells) may not cost
    # more than a few MB: only one batch of rows is ever held.
    assert large - small < 16 * 1024, (small, large)
