"""Every inferred column agrees with a reference built with Python's json module: the type the
column takes and each row's value, for generated NDJSON and for the documents of the corpus."""

import datetime
import decimal
import json
import math
import pathlib

import pytest
from hypothesis import given, settings, strategies as st

import jolvan

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "data" / "corpus"
MISSING = object()
EXACT_DOUBLE = 2 ** 53
INT64 = (-2 ** 63, 2 ** 63 - 1)


def candidate(value, inexact):
    """The kind one value asks for; notes integers a double cannot hold exactly."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        if not INT64[0] <= value <= INT64[1]:
            return "object"
        if abs(value) > EXACT_DOUBLE:
            inexact.append(value)
        return "int64"
    if isinstance(value, float):
        return "float64"
    if isinstance(value, str):
        return "str"
    if isinstance(value, list):
        return "list"
    return "object"


def merge(kind, new):
    if kind is None or kind == new:
        return new
    if {kind, new} == {"int64", "float64"}:
        return "float64"
    return "object"


def reference_kind(cells):
    """The type name the column should get: cells are values, None or MISSING per row."""
    kind, inexact = None, []
    for cell in cells:
        if cell is MISSING or cell is None:
            continue
        kind = merge(kind, candidate(cell, inexact))
    if kind == "float64" and inexact:
        return "object"
    if kind == "list":
        element, inexact = None, []
        for cell in cells:
            if isinstance(cell, list):
                for item in cell:
                    if item is not None:
                        element = merge(element, candidate(item, inexact))
        if element in ("list", "object") or (element == "float64" and inexact):
            return "object"
    return kind or "object"


def expected_value(cell, kind, element_kind=None):
    if cell is MISSING or cell is None:
        return None
    if kind == "float64":
        return float(cell)
    if kind == "list":
        # A float child comes through numpy like a float column: null elements read as NaN.
        if element_kind == "float64":
            return [math.nan if x is None else float(x) for x in cell]
        return list(cell)
    return cell


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def lookup(row, path):
    value = row
    for step in path.split("."):
        if not isinstance(value, dict) or step not in value:
            return MISSING
        value = value[step]
    return value


def check_table(source, rows_path, row_values, columns):
    table = jolvan.table(source, rows_path, columns, use_float=True)
    assert table.n_rows == len(row_values)
    dtypes = table.dtypes
    got = table.to_dict()
    for (name, kind), path in zip(dtypes, columns):
        cells = [lookup(row, path) for row in row_values]
        expected_kind = reference_kind(cells)
        assert kind == expected_kind, (path, kind, expected_kind)
        element_kind = None
        if kind == "list":
            element_kind = reference_kind([x for c in cells if isinstance(c, list) for x in c])
        values = got[name]
        values = values.tolist() if hasattr(values, "tolist") else values
        for row, (value, cell) in enumerate(zip(values, cells)):
            want = expected_value(cell, kind, element_kind)
            if kind == "float64" and want is None:
                assert math.isnan(value), (path, row)
            else:
                assert same(value, want), (path, row, value, want)


scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.integers(min_value=-100, max_value=100),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=8),
)
values = st.one_of(
    scalars,
    st.lists(scalars, max_size=4),
    st.lists(st.integers(min_value=-5, max_value=5), max_size=4),
    st.dictionaries(st.sampled_from(["x", "y"]), scalars, max_size=2),
)
records = st.lists(
    st.fixed_dictionaries({}, optional={"a": values, "b": values, "c": scalars,
                                        "d": st.fixed_dictionaries({}, optional={"e": values})}),
    min_size=0, max_size=25)


@settings(max_examples=300, deadline=None)
@given(records)
def test_generated_ndjson_agrees_with_the_json_module(rows):
    text = "".join(json.dumps(row) + "\n" for row in rows)
    parsed = [json.loads(line) for line in text.splitlines()]
    check_table(text.encode(), "", parsed, ["a", "b", "c", "d.e"])


def corpus_rows(name, rows_path):
    text = (CORPUS / name).read_text(encoding="utf-8")
    if name.endswith(".ndjson"):
        return [json.loads(line) for line in text.splitlines() if line.strip()]
    document = json.loads(text)
    value = document
    for step in rows_path.split("."):
        value = value[step[:-3]] if step.endswith("[*]") else value[step]
    return value if isinstance(value, list) else [value]


@pytest.mark.parametrize("name, rows_path, columns", [
    ("twitter.json", "statuses[*]",
     ["id", "id_str", "text", "retweet_count", "favorited", "user.screen_name",
      "user.followers_count", "coordinates", "in_reply_to_status_id", "entities.hashtags",
      "user.description", "metadata.result_type"]),
    ("citm_catalog.json", "performances[*]",
     ["id", "eventId", "start", "venueCode", "name", "logo", "seatCategories"]),
    ("github_events.json", "", None),
    ("canada.json", "features[*]", ["type", "properties.name", "geometry.type"]),
])
def test_corpus_agrees_with_the_json_module(name, rows_path, columns):
    if name == "github_events.json":
        source_rows = json.loads((CORPUS / name).read_text(encoding="utf-8"))
        rows_path = "[*]"
        columns = ["id", "type", "public", "created_at", "actor.login", "repo.id", "repo.name",
                   "payload.size", "payload.commits", "payload.ref", "org.login"]
    else:
        source_rows = corpus_rows(name, rows_path)
    check_table(str(CORPUS / name), rows_path, source_rows, columns)


def test_amazon_rows_are_arrays():
    text = (CORPUS / "amazon_cellphones.ndjson").read_text(encoding="utf-8")
    lines = [json.loads(line) for line in text.splitlines() if line.strip()]
    table = jolvan.table(str(CORPUS / "amazon_cellphones.ndjson"), "",
                         {"asin": "[0]", "rating": "[5]", "reviews": "[7]", "prices": "[8]"},
                         use_float=True)
    dtypes = dict(table.dtypes)
    got = table.to_dict()
    for name, index in [("asin", 0), ("rating", 5), ("reviews", 7), ("prices", 8)]:
        cells = [row[index] if len(row) > index else MISSING for row in lines]
        kind = dtypes[name]
        assert kind == reference_kind(cells), name
        values = got[name]
        values = values.tolist() if hasattr(values, "tolist") else values
        for value, cell in zip(values, cells):
            want = expected_value(cell, kind)
            assert (kind == "float64" and want is None and math.isnan(value)) or same(value, want)


EXACT = decimal.Context(prec=1000, Emax=100000, Emin=-100000)


def representable(text, precision, scale):
    """Python's decimal as the reference: value x 10^scale integral and below 10^precision."""
    value = decimal.Decimal(text)
    scaled = EXACT.multiply(value, decimal.Decimal(10) ** scale)
    if scaled != scaled.to_integral_value(context=EXACT):
        return None
    if scaled.copy_abs() >= decimal.Decimal(10) ** precision:  # abs() would round to 28 digits
        return None
    return value


number_texts = st.one_of(
    st.integers(min_value=-10 ** 40, max_value=10 ** 40).map(str),
    st.builds(lambda digits, point, exponent: (
        digits[:point] + "." + digits[point:] if 0 < point < len(digits) else digits)
        + (f"e{exponent}" if exponent is not None else ""),
        st.text(alphabet="0123456789", min_size=1, max_size=40).map(lambda d: d.lstrip("0") or "0"),
        st.integers(min_value=0, max_value=40),
        st.one_of(st.none(), st.integers(min_value=-45, max_value=45))),
)


@settings(max_examples=400, deadline=None)
@given(st.lists(number_texts, min_size=1, max_size=6), st.integers(min_value=1, max_value=38),
       st.data())
def test_decimal_columns_agree_with_python_decimal(texts, precision, data):
    scale = data.draw(st.integers(min_value=0, max_value=precision))
    source = "".join('{"v": ' + t + "}\n" for t in texts).encode()
    expected = [representable(t, precision, scale) for t in texts]
    dtype = f"decimal({precision},{scale})"
    if any(value is None for value in expected):
        row = expected.index(None)
        with pytest.raises(ValueError) as caught:
            jolvan.table(source, "", ["v"], dtypes={"v": dtype})
        assert f"row {row} holds" in str(caught.value)
        assert "cannot represent exactly" in str(caught.value)
        return
    got = jolvan.table(source, "", ["v"], dtypes={"v": dtype}).column("v")
    assert got == expected
    assert all(value.as_tuple().exponent == -scale for value in got)


@settings(max_examples=300, deadline=None)
@given(st.datetimes(min_value=datetime.datetime(1, 1, 1), max_value=datetime.datetime(9999, 12, 30)),
       st.integers(min_value=-23 * 60 - 59, max_value=23 * 60 + 59),
       st.sampled_from(["T", " ", "t"]))
def test_timestamps_agree_with_python_datetime(moment, offset_minutes, separator):
    sign = "+" if offset_minutes >= 0 else "-"
    hours, minutes = divmod(abs(offset_minutes), 60)
    text = (f"{moment.year:04d}-{moment.month:02d}-{moment.day:02d}" + separator
            + moment.strftime("%H:%M:%S.%f")
            + f"{sign}{hours:02d}:{minutes:02d}")
    zone = datetime.timezone(datetime.timedelta(minutes=offset_minutes))
    expected = moment.replace(tzinfo=zone)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    micros = (expected - epoch) // datetime.timedelta(microseconds=1)
    table = jolvan.table(json.dumps({"v": text}).encode(), "", ["v"], dtypes={"v": "timestamp"})
    arrow = table.to_arrow().column("v")
    assert arrow.cast("int64").to_pylist() == [micros]


# Strings written as raw UTF-8 (not \u escapes), with escapes and multi-byte characters at any
# place around 8-byte words, and integers at and beyond the edges of 64 bits.
raw_texts = st.text(alphabet=st.one_of(
    st.sampled_from("ab~\x7f\"\\/\n\té€😀"), st.characters(blacklist_categories=("Cs",))),
    max_size=40)
edge_integers = st.one_of(
    st.sampled_from([0, -1, INT64[0], INT64[1], INT64[0] - 1, INT64[1] + 1, 10 ** 18, 10 ** 19,
                     -10 ** 19, 10 ** 20]),
    st.integers(min_value=-2 ** 65, max_value=2 ** 65))


@settings(max_examples=300, deadline=None)
@given(st.lists(st.fixed_dictionaries({}, optional={"s": raw_texts, "n": edge_integers}),
                max_size=25))
def test_raw_utf8_strings_and_edge_integers_agree_with_the_json_module(rows):
    text = "".join(json.dumps(row, ensure_ascii=False) + "\n" for row in rows)
    # Split at line feeds only: raw text may hold other characters splitlines() breaks at.
    parsed = [json.loads(line) for line in text.split("\n") if line]
    check_table(text.encode(), "", parsed, ["s", "n"])
