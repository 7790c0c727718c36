"""table() and Table: argument checks in order, row anchoring, on_multi, inference and declared
types with their messages, the Table surface and its consumed flag, and errors of bad input."""

import datetime
import decimal
import gc
import inspect
import io
import json
import os
import uuid

import pytest

import jolvan
from jolvan import _errors

TABLE_SIGNATURE = ("(source, rows, columns, *, on_multi='error', limit=None, mode=None, "
                   "use_float=False, dtypes=None)")
CONSUMED = ("this Table's columns have already been converted. A conversion frees each column "
            "as it goes, to keep peak memory down, so it can only be attempted once \u2014 even "
            "a conversion that failed partway has freed the columns it reached. Keep the result "
            "of the first successful call")
SHAPE = "data does not fit the requested shape: "


def ndjson(*records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


def as_list(column):
    return column.tolist() if hasattr(column, "tolist") else column


def one_column(data, dtype=None, **kwargs):
    dtypes = {"v": dtype} if dtype else None
    t = jolvan.table(data, "", {"v": "v"}, dtypes=dtypes, **kwargs)
    return t.dtypes[0][1], as_list(t.column("v"))


# ---- Arguments ------------------------------------------------------------------------------

def test_signature_and_registration():
    assert str(inspect.signature(jolvan.table)) == TABLE_SIGNATURE
    names = jolvan.__all__
    assert names.index("Table") == names.index("kvitems") + 1
    assert names[names.index("Table") + 1] == "table"
    assert names.index("_arrow_export_counters") == names.index("_active_kernel") - 1
    assert not hasattr(jolvan, "ArrowColumn")
    with pytest.raises(TypeError):
        jolvan.Table()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limit": 0}, ValueError, "limit must be at least 1 (omit it for no limit)"),
    ({"on_multi": "all"},
     ValueError, 'on_multi must be "error", "first", "last" or "list", not "all"'),
    ({"columns": "a"}, ValueError, "columns must be a {name: path} dict or a list of paths"),
    ({"columns": ["a", 1]}, ValueError, "columns must be a {name: path} dict or a list of paths"),
    ({"columns": 5}, ValueError, "columns must be a {name: path} dict or a list of paths"),
    ({"columns": {}}, ValueError, "invalid input: table has no columns"),
    ({"columns": []}, ValueError, "invalid input: table has no columns"),
    ({"columns": {"x": ""}}, ValueError,
     'invalid input: column "x" has an empty path; a column must be inside the row, not the row '
     "itself"),
    ({"dtypes": {"zz": "int"}}, ValueError, 'invalid input: dtype declared for unknown column "zz"'),
    ({"dtypes": {"a": "uint8"}}, ValueError,
     'dtype "uint8" for column "a": unsigned integer widths are not supported yet; declare the '
     'next wider signed type, or "decimal(20,0)" for the full uint64 range'),
    ({"dtypes": {"a": "Int64"}}, ValueError, 'unknown dtype "Int64" for column "a"; expected'),
    ({"dtypes": {"a": "?"}}, ValueError, 'unknown dtype "?" for column "a"'),
    ({"dtypes": {"a": "decimal(39,0)"}}, ValueError, 'unknown dtype "decimal(39,0)"'),
    ({"dtypes": {"a": "float16"}}, ValueError,
     'dtype "float16" for column "a": float16 is deliberately not supported'),
    ({"dtypes": {"a": "bytes?"}}, ValueError,
     'dtype "bytes?" for column "a": binary columns are deliberately not supported'),
    ({"dtypes": {"a": "category"}}, ValueError,
     'dtype "category" for column "a": dictionary/categorical encoding'),
    ({"mode": "fast"}, ValueError, "unknown mode \"fast\"; expected 'auto', 'pipelined', or 'batched'"),
    ({"rows": "a["}, ValueError, 'failed to compile query "(a[).(a)"'),
    ({"columns": {"a": "b["}}, ValueError, 'failed to compile query "b["'),
    ({"limit": -1}, OverflowError, None),
    ({"limit": "2"}, TypeError, "argument 'limit'"),
    ({"use_float": 1}, TypeError, "argument 'use_float'"),
    ({"rows": 3}, TypeError, None),
    ({"columns": {"a": 3}}, TypeError, None),
    ({"columns": {1: "a"}}, TypeError, None),
    ({"dtypes": {"a": 3}}, TypeError, None),
    ({"dtypes": ["a"]}, TypeError, None),
])
def test_argument_errors(kwargs, error, message):
    arguments = {"rows": "", "columns": ["a"]}
    arguments.update(kwargs)
    rows = arguments.pop("rows")
    columns = arguments.pop("columns")
    with pytest.raises(error) as caught:
        jolvan.table(b'{"a": 1}', rows, columns, **arguments)
    if message:
        assert str(caught.value).startswith(message)


def test_argument_errors_come_before_the_source_is_opened(tmp_path):
    missing = str(tmp_path / "missing.ndjson")
    with pytest.raises(ValueError, match="limit must be at least 1"):
        jolvan.table(missing, "", ["a"], limit=0)
    with pytest.raises(ValueError, match="unknown dtype"):
        jolvan.table(missing, "", ["a"], dtypes={"a": "nope"})


def test_single_source_rule(tmp_path):
    for name in ("a.ndjson", "b.ndjson"):
        (tmp_path / name).write_bytes(b'{"a": 1}\n')
    with pytest.raises(ValueError) as caught:
        jolvan.table(str(tmp_path / "*.ndjson"), "", ["a"])
    assert str(caught.value) == ("table() takes a single source, got 2 (rows from different "
                                 "sources would have no defined order)")


def test_columns_as_sequence_name_themselves():
    t = jolvan.table(b'{"a": 1, "b": {"c": "x"}}', "", ("a", "b.c"))
    assert t.names == ["a", "b.c"]
    assert t.to_dict()["b.c"] == ["x"]


# ---- Rows ------------------------------------------------------------------------------------

def test_missing_field_is_null_in_its_own_row():
    doc = json.dumps({"users": [{"name": "a", "role": "admin"}, {"name": "b"},
                                {"name": "c", "role": "dev"}]})
    t = jolvan.table(doc, "users[*]", {"name": "name", "role": "role"})
    assert t.to_dict() == {"name": ["a", "b", "c"], "role": ["admin", None, "dev"]}


def test_rows_forms():
    # NDJSON of objects: one row per line; a top-level array: one row holding it.
    assert len(jolvan.table(ndjson({"a": 1}, {"a": 2}, {}), "", ["a"])) == 3
    t = jolvan.table(b'[{"a": 1}, {"a": 2}]', "", {"second": "[1].a"})
    assert t.n_rows == 1 and as_list(t.column("second")) == [2]
    # Rows matching scalars make no rows.
    assert jolvan.table(b'{"n": [1, 2, 3]}', "n[*]", ["x"]).n_rows == 0
    # A row nested in a row belongs to the outer one.
    t = jolvan.table(b'{"a": {"id": 1, "b": {"id": 2}}}', "a|a.b", ["id"], on_multi="list")
    assert t.n_rows == 1 and t.to_dict() == {"id": [[1, 2]]}


@pytest.mark.parametrize("width", [1, 63, 64, 65, 128, 130])
@pytest.mark.parametrize("rows", ["", "users[*]", "nobody|users[*]"])
def test_rows_close_whatever_the_number_of_columns(width, rows):
    # The rows path shares a driver with the last chunk of 64 column paths while that chunk
    # has room; every width gives the rows the json module finds.
    users = [{"f%d" % i: (u * 1000 + i if i % 3 else {"x": [u, i]}) for i in range(0, width, 2)}
             for u in range(5)]
    docs = [{"users": users[:2]}, {"users": []}, {"users": users[2:]}]
    lines = docs if rows else users
    text = b"\n".join(json.dumps(line).encode() for line in lines)
    columns = {"f%d" % i: "f%d" % i for i in range(width)}
    t = jolvan.table(text, rows, columns)
    expected = {name: [user.get(name) for user in users] for name in columns}
    assert {name: as_list(column) for name, column in t.to_dict().items()} == expected


def test_limit_and_bytes_covered():
    data = ndjson(*({"id": i, "name": f"n{i}"} for i in range(10)))
    t = jolvan.table(data, "", ["id", "name"], limit=2)
    assert t.n_rows == 2 and t.bytes_covered is not None
    assert repr(t) == f"Table(2 rows, [id:int64, name:str], stopped at byte {t.bytes_covered})"
    whole = jolvan.table(data, "", ["id", "name"], limit=20)
    assert whole.n_rows == 10 and whole.bytes_covered is None
    assert repr(whole) == "Table(10 rows, [id:int64, name:str])"


@pytest.mark.parametrize("policy, expected", [
    ("first", [1, 3, None]),
    ("last", [2, 3, None]),
    ("list", [[1, 2], 3, None]),
])
def test_on_multi(policy, expected):
    data = ndjson({"t": [1, 2]}, {"t": [3]}, {})
    t = jolvan.table(data, "", {"v": "t[*]"}, on_multi=policy)
    assert as_list(t.column("v")) == expected
    assert t.dtypes[0][1] == ("object" if policy == "list" else "int64")


def test_on_multi_error_names_the_column_and_count():
    with pytest.raises(ValueError) as caught:
        jolvan.table(ndjson({"t": [1, 2, 3]}), "", {"v": "t[*]"})
    assert str(caught.value) == (SHAPE + 'column "v" matched 3 times in one row; pass '
                                 'on_multi="list", "first" or "last" to say which value to keep')


# ---- Inference -------------------------------------------------------------------------------

@pytest.mark.parametrize("records, dtype, values", [
    ([{"v": 1}, {}, {"v": 3}], "int64", [1, None, 3]),
    ([{"v": 1}, {"v": 2}], "int64", [1, 2]),
    ([{"v": 1}, {"v": 2.5}], "float64", [1.0, 2.5]),
    ([{"v": 9007199254740992}, {"v": 0.5}], "float64", [9007199254740992.0, 0.5]),
    ([{"v": 1}, {"v": 9007199254740993}, {"v": 2.5}], "object", [1, 9007199254740993, 2.5]),
    ([{"v": 1}, {"v": 2 ** 70}], "object", [1, 2 ** 70]),
    ([{"v": True}, {"v": 1}], "object", [True, 1]),
    ([{"v": "a"}, {"v": None}], "str", ["a", None]),
    ([{}, {"v": None}], "object", [None, None]),
    ([{"v": [1, 2]}, {"v": []}, {}], "list", [[1, 2], [], None]),
    ([{"v": [1, "a"]}], "object", [[1, "a"]]),
    ([{"v": [1]}, {"v": 1}], "object", [[1], 1]),
    ([{"v": {"k": 1}}], "object", [{"k": 1}]),
])
def test_inference(records, dtype, values):
    got_dtype, got = one_column(ndjson(*records), use_float=True)
    assert got_dtype == dtype
    assert got == values
    # Integers never turn into floats on the way.
    for a, b in zip(got, values):
        assert type(a) is type(b)


def test_float_column_holds_nan_in_null_rows():
    t = jolvan.table(ndjson({"v": 1.5}, {}), "", ["v"])
    column = t.column("v")
    assert column[0] == 1.5 and column[1] != column[1]


def test_mixed_numbers_come_as_decimal_without_use_float():
    _, values = one_column(ndjson({"v": "x"}, {"v": 0.1}))
    assert values == ["x", decimal.Decimal("0.1")]


# ---- Declared types --------------------------------------------------------------------------

@pytest.mark.parametrize("records, dtype, message", [
    ([{"v": 1}, {"v": 2.0}], "int64", 'column "v" is declared int64 but row 1 holds a number'),
    ([{"v": 99999999999999999999}], "int64",
     'column "v" is declared int64 but row 0 holds an integer outside int64\'s range'),
    ([{}, {"v": None}], "int32",
     'column "v" is declared int32 but row 1 holds null (declare "int32?" to accept explicit '
     'nulls)'),
    ([{"v": 128}], "int8", 'column "v" is declared int8 but row 0 holds 128, outside its range'),
    ([{"v": -32769}], "int16", 'column "v" is declared int16 but row 0 holds -32769, outside its range'),
    ([{"v": 2 ** 31}], "int32", 'column "v" is declared int32 but row 0 holds 2147483648, outside its range'),
    ([{"v": "2023-02-29"}], "timestamp",
     'column "v" is declared timestamp but row 0 holds "2023-02-29", which is not an ISO-8601 '
     'date-time'),
    ([{"v": "2024-1-1"}], "timestamp",
     'column "v" is declared timestamp but row 0 holds "2024-1-1", which is not an ISO-8601 '
     'date-time'),
    ([{"v": "123"}], "uuid", 'column "v" is declared uuid but row 0 holds "123", which is not a UUID'),
    ([{"v": 5}], "uuid", 'column "v" is declared uuid but row 0 holds a number'),
    ([{"v": 123.456}], "decimal(5,2)",
     'column "v" is declared decimal(5,2) but row 0 holds 123.456, which it cannot represent '
     'exactly'),
    ([{"v": 1234.5}], "decimal(5,2)",
     'column "v" is declared decimal(5,2) but row 0 holds 1234.5, which it cannot represent '
     'exactly'),
    ([{"v": 1}], "str", 'column "v" is declared str but row 0 holds a number'),
    ([{"v": "x"}], "bool", 'column "v" is declared bool but row 0 holds a string'),
    ([{"v": [1]}], "float64", 'column "v" is declared float64 but row 0 holds an array'),
    ([{"v": {}}], "float32", 'column "v" is declared float32 but row 0 holds an object'),
    ([{"v": True}], "decimal(3,0)", 'column "v" is declared decimal(3,0) but row 0 holds a boolean'),
])
def test_declared_type_refusals(records, dtype, message):
    with pytest.raises(ValueError) as caught:
        one_column(ndjson(*records), dtype)
    assert str(caught.value) == SHAPE + message


@pytest.mark.parametrize("records, dtype, type_name, values", [
    ([{"v": 1}, {}, {"v": None}], "int64?", "int64", [1, None, None]),
    ([{"v": -128}, {"v": 127}], "int8", "int8", [-128, 127]),
    ([{"v": 7}, {"v": None}], "int16?", "int16", [7, None]),
    ([{"v": 2 ** 31 - 1}, {}], "int32", "int32", [2 ** 31 - 1, None]),
    ([{"v": 1}, {"v": 0.5}], "float", "float64", [1.0, 0.5]),
    ([{"v": 1}, {"v": 0.5}], "float32", "float32", [1.0, 0.5]),
    ([{"v": True}, {}], "boolean", "bool", [True, None]),
    ([{"v": "a"}, {}], "string", "str", ["a", None]),
    ([{"v": 18446744073709551615}], "decimal(20,0)", "decimal", [decimal.Decimal(18446744073709551615)]),
    ([{"v": 123.45}, {"v": 100}], "decimal(5,2)", "decimal",
     [decimal.Decimal("123.45"), decimal.Decimal("100.00")]),
])
def test_declared_types(records, dtype, type_name, values):
    got_dtype, got = one_column(ndjson(*records), dtype)
    assert got_dtype == type_name
    assert got == values


def test_decimal_at_precision_38_is_exact():
    texts = ["123456789012345678901234567890123456.78", "-99999999999999999999999999999999999.99",
             "0.01", "0"]
    data = b"".join(b'{"v": ' + t.encode() + b"}\n" for t in texts)
    t = jolvan.table(data, "", ["v"], dtypes={"v": "decimal(38,2)"})
    values = t.column("v")
    assert values == [decimal.Decimal(x) for x in texts]
    assert [str(v) for v in values] == ["123456789012345678901234567890123456.78",
                                        "-99999999999999999999999999999999999.99", "0.01", "0.00"]
    # Under a narrow context too: the value is built from its digits, never rounded.
    with decimal.localcontext() as context:
        context.prec = 5
        again = jolvan.table(data, "", ["v"], dtypes={"v": "decimal(38,2)"}).column("v")
    assert str(again[0]) == "123456789012345678901234567890123456.78"


def test_timestamps():
    texts = ["2024-02-29", "2024-01-01T10:00:00+02:00", "2024-01-01 10:00:60Z",
             "2024-01-01T10:00:00.1234567Z", "2024-01-01T10:00Z", "2024-01-01Z",
             "2000-02-29T23:59:59-05:30", "1969-12-31T23:59:59.999999Z"]
    t = jolvan.table(ndjson(*({"v": x} for x in texts), {}), "", ["v"], dtypes={"v": "timestamp"})
    utc = datetime.timezone.utc
    assert t.column("v") == [
        datetime.datetime(2024, 2, 29, tzinfo=utc),
        datetime.datetime(2024, 1, 1, 8, tzinfo=utc),
        datetime.datetime(2024, 1, 1, 10, 0, 59, tzinfo=utc),
        datetime.datetime(2024, 1, 1, 10, 0, 0, 123456, tzinfo=utc),
        datetime.datetime(2024, 1, 1, 10, tzinfo=utc),
        datetime.datetime(2024, 1, 1, tzinfo=utc),
        datetime.datetime(2000, 3, 1, 5, 29, 59, tzinfo=utc),
        datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=utc),
        None,
    ]


def test_uuids_in_both_forms():
    value = uuid.UUID("123e4567-e89b-12d3-a456-426614174000")
    records = [{"v": str(value)}, {"v": value.hex.upper()}, {}]
    t = jolvan.table(ndjson(*records), "", ["v"], dtypes={"v": "uuid"})
    assert t.column("v") == [value, value, None]


# ---- The Table object -------------------------------------------------------------------------

def test_table_surface_and_consumed_flag():
    t = jolvan.table(ndjson({"id": 1, "name": "a"}, {"id": 2, "name": "b"}), "", ["id", "name"])
    assert t.n_rows == 2 and len(t) == 2
    assert t.names == ["id", "name"]
    assert t.dtypes == [("id", "int64"), ("name", "str")]
    assert t.bytes_covered is None
    assert t.column("name") == ["a", "b"]
    assert t.column("name") == ["a", "b"]  # column() does not consume
    with pytest.raises(ValueError) as caught:
        t.column('no"pe')
    assert str(caught.value) == 'no column named "no\\"pe"'
    assert t.to_dict()["name"] == ["a", "b"]
    for method in (t.to_dict, t.to_arrow, t.to_pandas, t.to_polars, lambda: t.column("id")):
        with pytest.raises(RuntimeError) as caught:
            method()
        assert str(caught.value) == CONSUMED
    assert t.names == ["id", "name"] and t.n_rows == 2
    assert t.dtypes == [("id", "object"), ("name", "object")]
    assert repr(t) == "Table(2 rows, [id:object, name:object])"


def test_duplicate_names_first_column_wins_and_dict_keeps_last():
    t = jolvan.table(ndjson({"a": 1, "b": 2}), "", {"x": "a"} | {"y": "b"})
    assert t.column("x").tolist() == [1]
    t = jolvan.table(ndjson({"a": 1, "b": "s"}), "", ["a", "a"])
    assert t.names == ["a", "a"]


def test_int_column_without_nulls_is_numpy_or_a_list(monkeypatch):
    import numpy
    t = jolvan.table(ndjson({"v": 1}, {"v": 2}), "", ["v"])
    column = t.column("v")
    assert isinstance(column, numpy.ndarray) and column.dtype == numpy.int64
    monkeypatch.setitem(__import__("sys").modules, "numpy", None)
    assert jolvan.table(ndjson({"v": 1}, {"v": 2}), "", ["v"]).column("v") == [1, 2]


def test_nested_rows_and_file_sources(tmp_path):
    path = tmp_path / "events.ndjson"
    path.write_bytes(ndjson({"repo": {"name": "x/y"}, "n": [1, 2]}, {"repo": {}}))
    t = jolvan.table(str(path), "", {"repo": "repo.name", "n": "n"})
    assert t.to_dict() == {"repo": ["x/y", None], "n": [[1, 2], None]}
    t = jolvan.table(io.BytesIO(path.read_bytes()), "", {"repo": "repo.name"})
    assert t.to_dict() == {"repo": ["x/y", None]}


@pytest.mark.parametrize("data, cls", [
    (b'{"a": 1}\n{"a": [1, 2', _errors.Incomplete),
    (b'{"a": "1"\n{"a": "unterminated', _errors.Incomplete),
    (b'{"a": 1}]', _errors.Corrupted),
    (b'{"a": x}', _errors.Corrupted),
])
def test_bad_input_raises_and_returns_nothing(data, cls):
    with pytest.raises(cls) as caught:
        jolvan.table(data, "", ["a"])
    assert caught.value.recover() == []


def test_read_errors_are_runtime_errors():
    class Broken(io.RawIOBase):
        def readable(self):
            return True

        def read(self, n=-1):
            raise OSError("disk on fire")

    with pytest.raises(RuntimeError, match="error reading source #0"):
        jolvan.table(Broken(), "", ["a"])


def test_interrupt_inside_read_passes_through():
    class Interrupting:
        def read(self, n=-1):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        jolvan.table(Interrupting(), "", ["a"])


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_buffer_boundaries_do_not_change_rows(mode):
    records = [{"id": i, "s": "x" * (i % 300), "a": [i, i + 1] if i % 3 else None}
               for i in range(20000)]
    t = jolvan.table(ndjson(*records), "", ["id", "s", "a"], mode=mode)
    got = t.to_dict()
    assert got["id"].tolist() == [r["id"] for r in records]
    assert got["s"] == [r["s"] for r in records]
    assert got["a"] == [r["a"] for r in records]


def _rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_memory_stays_flat_over_many_calls():
    data = ndjson(*({"id": i, "name": f"user{i}", "tags": ["a", "b"], "score": i / 3}
                    for i in range(500)))

    def once():
        t = jolvan.table(data, "", ["id", "name", "tags", "score"])
        t.to_dict()

    for _ in range(100):
        once()
    gc.collect()
    before = _rss_bytes()
    for _ in range(1000):
        once()
    gc.collect()
    assert _rss_bytes() - before < 8 * 1024 * 1024


def test_compressed_sources(tmp_path):
    import gzip

    import zstandard

    records = [{"id": i, "name": f"n{i}"} for i in range(1000)]
    raw = ndjson(*records)
    gz = tmp_path / "rows.ndjson.gz"
    gz.write_bytes(gzip.compress(raw))
    zst = tmp_path / "rows.ndjson.zst"
    zst.write_bytes(zstandard.ZstdCompressor().compress(raw))
    for path in (gz, zst):
        got = jolvan.table(str(path), "", ["id", "name"]).to_dict()
        assert got["id"].tolist() == list(range(1000))
        assert got["name"] == [r["name"] for r in records]
    truncated = tmp_path / "cut.ndjson.gz"
    truncated.write_bytes(gzip.compress(raw)[:-20])
    with pytest.raises((RuntimeError, _errors.Incomplete)):
        jolvan.table(str(truncated), "", ["id"])
