"""Table adapters against real pyarrow, polars and pandas objects: the Arrow type of every
column kind, null positions and values, the refusals of mixed columns, the one-claim rule of
ArrowColumn, and the export counters under a build-convert-drop loop."""

import datetime
import decimal
import gc
import json
import sys
import uuid

import numpy
import pandas
import polars
import pyarrow
import pytest

import jolvan

UTC = datetime.timezone.utc
UUID = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
RECORDS = [
    {"i": 1, "f": 1.5, "b": True, "s": "x", "t": "2024-02-29T12:00:00+01:00", "u": str(UUID),
     "i8": -128, "i16": 300, "i32": -70000, "f32": 0.5, "d": 12.34, "l": [1, 2], "ls": ["a"],
     "n": None},
    {"i": None, "s": None, "l": None, "ls": []},
    {"i": -5, "f": -2, "b": False, "s": "\u00e9", "t": "1999-12-31", "u": UUID.hex,
     "i8": 127, "i16": -300, "i32": 70000, "f32": -1, "d": -0.5, "l": [], "ls": ["b", "c"]},
]
COLUMNS = ["i", "f", "b", "s", "t", "u", "i8", "i16", "i32", "f32", "d", "l", "ls", "n"]
DTYPES = {"t": "timestamp?", "u": "uuid", "i8": "int8", "i16": "int16", "i32": "int32",
          "f32": "float32", "d": "decimal(10,2)"}
ARROW_TYPES = {
    "i": pyarrow.int64(), "f": pyarrow.float64(), "b": pyarrow.bool_(), "s": pyarrow.large_string(),
    "t": pyarrow.timestamp("us", tz="UTC"), "u": pyarrow.binary(16), "i8": pyarrow.int8(),
    "i16": pyarrow.int16(), "i32": pyarrow.int32(), "f32": pyarrow.float32(),
    "d": pyarrow.decimal128(10, 2), "l": pyarrow.large_list(pyarrow.int64()),
    "ls": pyarrow.large_list(pyarrow.large_string()), "n": pyarrow.null(),
}
EXPECTED = {
    "i": [1, None, -5],
    "f": [1.5, None, -2.0],
    "b": [True, None, False],
    "s": ["x", None, "\u00e9"],
    "t": [datetime.datetime(2024, 2, 29, 11, tzinfo=UTC), None,
          datetime.datetime(1999, 12, 31, tzinfo=UTC)],
    "u": [UUID.bytes, None, UUID.bytes],
    "i8": [-128, None, 127],
    "i16": [300, None, -300],
    "i32": [-70000, None, 70000],
    "f32": [0.5, None, -1.0],
    "d": [decimal.Decimal("12.34"), None, decimal.Decimal("-0.50")],
    "l": [[1, 2], None, []],
    "ls": [["a"], [], ["b", "c"]],
    "n": [None, None, None],
}


def every_kind():
    data = "".join(json.dumps(r) + "\n" for r in RECORDS).encode()
    return jolvan.table(data, "", COLUMNS, dtypes=DTYPES)


def test_to_arrow_types_nulls_and_values():
    table = every_kind().to_arrow()
    assert isinstance(table, pyarrow.Table)
    assert table.column_names == COLUMNS
    for name in COLUMNS:
        column = table.column(name)
        assert column.type == ARROW_TYPES[name], name
        assert column.to_pylist() == EXPECTED[name], name
    assert table.column("n").null_count == 3


def test_to_polars_types_nulls_and_values():
    frame = every_kind().to_polars()
    assert isinstance(frame, polars.DataFrame)
    assert frame.columns == COLUMNS
    assert frame.schema["i"] == polars.Int64
    assert frame.schema["f"] == polars.Float64
    assert frame.schema["s"] == polars.String
    assert frame.schema["t"] == polars.Datetime("us", "UTC")
    assert frame.schema["i8"] == polars.Int8
    assert frame.schema["d"] == polars.Decimal(10, 2)
    assert frame.schema["l"] == polars.List(polars.Int64)
    for name in COLUMNS:
        assert frame[name].to_list() == EXPECTED[name], name
    # NaN placeholders in null rows are nulls, not NaN.
    assert frame["f"].null_count() == 1 and not frame["f"].is_nan().any()


def test_to_pandas_types_nulls_and_values():
    frame = every_kind().to_pandas()
    assert list(frame.columns) == COLUMNS
    assert str(frame["i"].dtype) == "Int64"
    assert frame["i"].isna().tolist() == [False, True, False]
    assert str(frame["i8"].dtype) == "Int8"
    assert str(frame["i16"].dtype) == "Int16"
    assert str(frame["i32"].dtype) == "Int32"
    assert frame["f"].dtype == numpy.float64 and numpy.isnan(frame["f"][1])
    assert frame["f32"].dtype == numpy.float32
    assert str(frame["t"].dtype) == "datetime64[us, UTC]"
    assert frame["t"].isna().tolist() == [False, True, False]
    assert frame["t"][0] == pandas.Timestamp("2024-02-29T11:00:00Z")
    assert frame["u"].tolist() == [UUID, None, UUID]
    assert frame["d"].tolist() == EXPECTED["d"]
    assert frame["l"].tolist() == EXPECTED["l"]
    assert frame["s"].isna().tolist() == [False, True, False]
    assert frame["s"][0] == "x" and frame["s"][2] == "\u00e9"


def test_int_without_nulls_is_plain_int64_in_pandas():
    frame = jolvan.table(b'{"v": 1}\n{"v": 2}\n', "", ["v"]).to_pandas()
    assert frame["v"].dtype == numpy.int64


def test_to_dict_of_every_kind():
    got = every_kind().to_dict()
    for name in COLUMNS:
        values = got[name]
        values = values.tolist() if hasattr(values, "tolist") else values
        if name == "u":
            assert values == [UUID, None, UUID]
        elif name in ("f", "f32"):
            assert values[0] == EXPECTED[name][0] and values[2] == EXPECTED[name][2]
            assert values[1] != values[1]
        else:
            assert values == EXPECTED[name], name


@pytest.mark.parametrize("records, message", [
    ([{"v": {"a": 1}}, {"v": {}}],
     'column "v" holds JSON objects; struct columns are deliberately not supported \u2014 '
     'extract the fields you need as their own columns (e.g. "v.field"), or take the rows via '
     'to_dict()'),
    ([{"v": [1, "x"]}],
     'column "v" holds arrays with no single element type (nested or mixed-element lists); only '
     'one level of like-typed list is supported \u2014 flatten with a deeper path (e.g. "v[*]"), '
     'or take the rows via to_dict()'),
    ([{"v": 1}, {"v": "x"}],
     'column "v" holds mixed types and has no single Arrow type; convert with '
     'to_dict()/to_polars(), or declare a dtype to narrow the data'),
])
def test_mixed_columns_are_refused_by_arrow_and_kept_by_polars(records, message):
    data = "".join(json.dumps(r) + "\n" for r in records).encode()
    with pytest.raises(ValueError) as caught:
        jolvan.table(data, "", ["v"]).to_arrow()
    assert str(caught.value) == message
    series = jolvan.table(data, "", ["v"]).to_polars()["v"]
    assert series.dtype == polars.Object
    assert series.to_list() == [r["v"] for r in records]


def test_float_with_big_integer_is_mixed_everywhere():
    data = b'{"v": 1.5}\n{"v": 9007199254740993}\n'
    table = jolvan.table(data, "", ["v"], use_float=True)
    assert table.dtypes == [("v", "object")]
    assert table.to_dict() == {"v": [1.5, 9007199254740993]}


def test_arrow_column_is_claimed_once():
    frame_table = jolvan.table(b'{"v": 1}', "", ["v"])
    captured = []
    real_array = pyarrow.array

    def spy(obj, *args, **kwargs):
        captured.append(obj)
        return real_array(obj, *args, **kwargs)

    pyarrow.array = spy
    try:
        frame_table.to_arrow()
    finally:
        pyarrow.array = real_array
    column = captured[0]
    assert type(column).__name__ == "ArrowColumn"
    assert type(column).__arrow_c_array__.__text_signature__ == "($self, requested_schema=None)"
    with pytest.raises(RuntimeError) as caught:
        column.__arrow_c_array__()
    assert str(caught.value) == "this column has already been handed to a consumer"


def test_missing_package_raises_and_leaves_the_table_convertible(monkeypatch):
    table = jolvan.table(b'{"v": 1}', "", ["v"])
    for module, method, text in [("pandas", table.to_pandas, "to_pandas() needs pandas installed"),
                                 ("polars", table.to_polars, "to_polars() needs polars installed"),
                                 ("pyarrow", table.to_arrow, "to_arrow() needs pyarrow installed")]:
        monkeypatch.setitem(sys.modules, module, None)
        with pytest.raises(ImportError) as caught:
            method()
        assert str(caught.value) == text + "; use to_dict() for a plain dict of lists"
        monkeypatch.undo()
    assert table.to_dict()["v"].tolist() == [1]


def test_export_counters_balance_after_build_convert_drop():
    gc.collect()
    exported, released = jolvan._arrow_export_counters()
    data = "".join(json.dumps(r) + "\n" for r in RECORDS).encode()
    for _ in range(50):
        table = jolvan.table(data, "", COLUMNS, dtypes=DTYPES)
        arrow = table.to_arrow()
        frame = jolvan.table(data, "", COLUMNS, dtypes=DTYPES).to_polars()
        try:
            jolvan.table(b'{"v": {}}', "", ["v"]).to_arrow()
        except ValueError:
            pass
        del table, arrow, frame
    gc.collect()
    exported_after, released_after = jolvan._arrow_export_counters()
    assert exported_after > exported
    assert exported_after - exported == released_after - released


def test_decimal_38_digits_cross_to_arrow_and_polars_exactly():
    texts = ["123456789012345678901234567890123456.78", "-0.01", "99999999999999999999999999999999999999e-2"]
    data = b"".join(b'{"v": ' + t.encode() + b"}\n" for t in texts) + b"{}\n"
    expected = [decimal.Decimal(t).quantize(decimal.Decimal("0.01"), context=decimal.Context(prec=50))
                for t in texts] + [None]
    arrow = jolvan.table(data, "", ["v"], dtypes={"v": "decimal(38,2)"}).to_arrow()
    assert arrow.column("v").type == pyarrow.decimal128(38, 2)
    assert arrow.column("v").to_pylist() == expected
    frame = jolvan.table(data, "", ["v"], dtypes={"v": "decimal(38,2)"}).to_polars()
    assert frame.schema["v"] == polars.Decimal(38, 2)
    assert frame["v"].to_list() == expected
