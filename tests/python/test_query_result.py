"""QueryResult: accessors that answer from the strongest accumulator that ran, coverage,
repr, and the conversion of matched JSON values into Python objects."""

import collections
import decimal
import inspect
import json
import math
import pathlib

import pytest

import jolvan
from jolvan import _errors

Decimal = decimal.Decimal
DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
NO = object()  # the accessor is not checked in this row


def result_of(text, accumulators, query="[*]", **options):
    return jolvan.Query(text, query, accumulators, **options).result()


def values_of(text, query="[*]", **options):
    """The matched values as the caller receives them through a Values(into=) list."""
    received = []
    jolvan.Query(text, query, jolvan.Values(into=received), **options)
    return received


# ---------------------------------------------------------------------------------------------
# Accessors and repr: one row per run, every accessor checked against its expected answer.

ACCESSORS = ("count", "count_unique", "exists", "min", "max", "sum", "mean", "product",
             "agg_skipped", "mode", "value_counts", "types")

# (id, source text, accumulators, expected accessor answers, expected repr)
RESULT_ROWS = [
    ("value_counts a b b", '["a", "b", "b"]', lambda: jolvan.ValueCounts(),
     dict(count=3, count_unique=2, exists=True, mode=[["b", 2]], value_counts={"a": 1, "b": 2},
          min=None, max=None, sum=None, mean=None, product=None, agg_skipped=0, types=None),
     "QueryResult(count=3, count_unique=2, exists=True, mode=<1 value(s)>, "
     "value_counts=<2 key(s)>)"),
    ("value_counts no match", "[]", lambda: jolvan.ValueCounts(),
     dict(count=0, count_unique=0, exists=False, mode=None, value_counts={}),
     "QueryResult(count=0, count_unique=0, exists=False, value_counts=<0 key(s)>)"),
    ("value_counts by bare name", '["a", "b", "b"]', lambda: "value_counts",
     dict(count=3, count_unique=2, value_counts={"a": 1, "b": 2}),
     "QueryResult(count=3, count_unique=2, exists=True, mode=<1 value(s)>, "
     "value_counts=<2 key(s)>)"),
    ("mode no match", "[]", lambda: jolvan.Mode(),
     dict(mode=[], exists=None, count=None, count_unique=None, value_counts=None),
     "QueryResult(mode=<0 value(s)>)"),
    ("mode one match", "[7]", lambda: jolvan.Mode(),
     dict(mode=[[7, 1]], exists=True),
     "QueryResult(exists=True, mode=<1 value(s)>)"),
    ("sum 1 2 3", "[1, 2, 3]", lambda: jolvan.Sum(),
     dict(sum=6.0, count=None, exists=None, agg_skipped=0, mode=None),
     "QueryResult(sum=6)"),
    ("sum over a string", '["x"]', lambda: jolvan.Sum(),
     dict(sum=0.0, agg_skipped=1, exists=True),
     "QueryResult(exists=True, sum=0)"),
    ("sum no match", "[]", lambda: jolvan.Sum(),
     dict(sum=0.0, agg_skipped=0, exists=None),
     "QueryResult(sum=0)"),
    ("product 2 3", "[2, 3]", lambda: jolvan.Product(),
     dict(product=6.0, exists=None),
     "QueryResult(product=6)"),
    ("product no match", "[]", lambda: jolvan.Product(),
     dict(product=1.0, exists=None),
     "QueryResult(product=1)"),
    ("min 5", "[5]", lambda: jolvan.Min(),
     dict(min=5.0, exists=True, max=None, sum=None),
     "QueryResult(exists=True, min=5)"),
    ("min no match", "[]", lambda: jolvan.Min(),
     dict(min=None, exists=None),
     "QueryResult()"),
    ("max over a string", '["x"]', lambda: jolvan.Max(),
     dict(max=None, agg_skipped=1, exists=True),
     "QueryResult(exists=True)"),
    ("mean 1 2", "[1, 2]", lambda: jolvan.Mean(),
     dict(mean=1.5, exists=True),
     "QueryResult(exists=True, mean=1.5)"),
    ("mean no match", "[]", lambda: jolvan.Mean(),
     dict(mean=None, exists=None),
     "QueryResult()"),
    ("count", "[1, 2, 3]", lambda: jolvan.Count(),
     dict(count=3, exists=True, count_unique=None),
     "QueryResult(count=3, exists=True)"),
    ("count no match", "[]", lambda: jolvan.Count(),
     dict(count=0, exists=False),
     "QueryResult(count=0, exists=False)"),
    # The first match settles the run, which stops at the end of its (only) buffer.
    ("exists", "[null, 1, 2]", lambda: jolvan.Exists(),
     dict(exists=True, count=None),
     "QueryResult(exists=True, stopped at byte 12)"),
    ("exists no match", "[]", lambda: jolvan.Exists(),
     dict(exists=False),
     "QueryResult(exists=False)"),
    ("count_unique", '[1, 1.0, 1e0, "1"]', lambda: jolvan.CountUnique(),
     dict(count_unique=2, count=None, exists=True),
     "QueryResult(count_unique=2, exists=True)"),
    ("count_unique no match", "[]", lambda: jolvan.CountUnique(),
     dict(count_unique=0, exists=False),
     "QueryResult(count_unique=0, exists=False)"),
    ("values_unique 1 1.0 2", "[1, 1.0, 2]", lambda: jolvan.ValuesUnique(),
     dict(count_unique=2, count=None, exists=True),
     "QueryResult(count_unique=2, exists=True)"),
    ("types", '[1, "x", null]', lambda: jolvan.Types(),
     dict(types={"number", "string", "null"}, exists=True, count=None),
     "QueryResult(exists=True, types={null, number, string})"),
    ("types of every kind", '[{}, [], "s", 1, true, null]', lambda: jolvan.Types(),
     dict(types={"null", "boolean", "number", "string", "array", "object"}),
     "QueryResult(exists=True, types={array, boolean, null, number, object, string})"),
    ("types no match", "[]", lambda: jolvan.Types(),
     dict(types=set(), exists=False),
     "QueryResult(exists=False, types={})"),
    ("count with value_counts", '["a", "b", "b"]', lambda: [jolvan.Count(), jolvan.ValueCounts()],
     dict(count=3, count_unique=2, exists=True),
     "QueryResult(count=3, count_unique=2, exists=True, mode=<1 value(s)>, "
     "value_counts=<2 key(s)>)"),
    ("numeric kinds together", '[4, "x", 1, "y", 10]',
     lambda: [jolvan.Min(), jolvan.Max(), jolvan.Sum(), jolvan.Mean(), jolvan.Product()],
     dict(min=1.0, max=10.0, sum=15.0, mean=5.0, product=40.0, agg_skipped=2, exists=True),
     "QueryResult(exists=True, min=1, max=10, sum=15, mean=5, product=40)"),
]


@pytest.mark.parametrize("text, make_accumulators, expected, expected_repr",
                         [row[1:] for row in RESULT_ROWS], ids=[row[0] for row in RESULT_ROWS])
def test_accessors_and_repr(text, make_accumulators, expected, expected_repr):
    result = result_of(text, make_accumulators())
    for name in ACCESSORS:
        want = expected.get(name, NO)
        if want is NO:
            continue
        got = getattr(result, name)()
        assert got == want, name
        if want is not None:
            assert type(got) is type(want), name
    assert repr(result) == expected_repr


def test_values_count_is_the_number_delivered():
    received = []
    result = result_of("[1, [2], {}, null, 1]", jolvan.Values(into=received))
    assert result.count() == len(received) == 5
    assert result.count_unique() is None
    assert result.exists() is True


def test_mode_from_value_counts_keeps_every_tied_entry():
    result = result_of('["a", "b", "c", "b", "a"]', jolvan.ValueCounts())
    assert sorted(result.mode()) == [["a", 2], ["b", 2]]
    assert repr(result) == ("QueryResult(count=5, count_unique=3, exists=True, "
                            "mode=<2 value(s)>, value_counts=<3 key(s)>)")


def test_mode_keeps_ties_of_its_own_list():
    result = result_of('[1, "1", 1, "1", 2]', jolvan.Mode())
    assert sorted(result.mode(), key=repr) == [["1", 2], [1, 2]]


# ---------------------------------------------------------------------------------------------
# Unhashable keys, fresh objects on every call.

@pytest.mark.parametrize("text, type_name", [("[[1]]", "list"), ('[{"a": 1}]', "dict")])
def test_value_counts_of_containers_raise_unhashable(text, type_name):
    result = result_of(text, jolvan.ValueCounts())
    for _ in range(2):  # nothing is cached: the failure repeats
        with pytest.raises(TypeError, match=f"^unhashable type: '{type_name}'$"):
            result.value_counts()
    assert result.count() == 1
    assert result.count_unique() == 1
    assert result.mode() == ([[[1], 1]] if type_name == "list" else [[{"a": 1}, 1]])


def test_every_call_builds_new_objects():
    result = result_of('["a", "b", "b", 1]', [jolvan.ValueCounts(), jolvan.Types()])
    counts, modes, types = result.value_counts(), result.mode(), result.types()
    counts["z"] = 9
    modes[0][1] = 100
    modes.append("junk")
    types.add("object")
    assert result.value_counts() == {"a": 1, "b": 2, 1: 1}
    assert result.mode() == [["b", 2]]
    assert result.types() == {"string", "number"}
    assert result.value_counts() is not result.value_counts()


# ---------------------------------------------------------------------------------------------
# Coverage: complete, stopped early, partial.

def test_complete_run_covers_its_whole_source():
    result = result_of("[1, 2]", jolvan.Count())
    assert result.is_partial is False
    assert result.bytes_covered is None


def test_run_settled_by_its_limit_reports_where_it_stopped():
    text = "[1, 2, 3]" + " " * 10
    result = result_of(text, jolvan.Count(), limit=1)
    assert result.count() == 1
    assert result.is_partial is False
    assert result.bytes_covered == len(text)  # the end of the only buffer
    assert repr(result) == f"QueryResult(count=1, exists=True, stopped at byte {len(text)})"


@pytest.mark.parametrize("text, error_class, offset, count", [
    ("[1, 2, 3", _errors.Incomplete, 8, 3),
    ('[1, 2, "abc', _errors.Incomplete, 11, 2),
    ("[1, 2] ]", _errors.Corrupted, 7, 2),
])
def test_salvaged_results_are_partial_through_the_failure(text, error_class, offset, count):
    query = jolvan.Query(text, "[*]", jolvan.Count())
    with pytest.raises(error_class) as caught:
        query.result()
    assert caught.value.offset == offset
    (result,) = caught.value.recover()
    assert type(result) is jolvan.QueryResult
    assert result.is_partial is True
    assert result.bytes_covered == offset
    assert result.count() == count
    assert repr(result) == f"QueryResult(PARTIAL through byte {offset}: count={count}, exists=True)"


def test_partial_result_with_nothing_to_show_names_only_its_coverage():
    query = jolvan.Query("[", "[*]", jolvan.Mean())
    with pytest.raises(_errors.Incomplete) as caught:
        query.result()
    (result,) = caught.value.recover()
    assert repr(result) == "QueryResult(PARTIAL through byte 1)"


# ---------------------------------------------------------------------------------------------
# How doubles are written in the repr: shortest round trip, never an exponent.

# (JSON literal, text of min= and max=)
DOUBLE_TEXTS = [
    ("6", "6"),
    ("6.0", "6"),
    ("0.1", "0.1"),
    ("2.5", "2.5"),
    ("-2.5", "-2.5"),
    ("1e21", "1000000000000000000000"),
    ("1e22", "10000000000000000000000"),
    ("123456789012345678", "123456789012345680"),
    ("1.5e-7", "0.00000015"),
    ("-0.0", "-0"),
    ("0", "0"),
    ("1e400", "inf"),
    ("-1e400", "-inf"),
    ("5e-324", "0." + "0" * 323 + "5"),
    ("1.7976931348623157e308", "17976931348623157" + "0" * 292),
    ("0.30000000000000004", "0.30000000000000004"),
]


@pytest.mark.parametrize("literal, text", DOUBLE_TEXTS)
def test_repr_writes_doubles_in_full(literal, text):
    result = result_of(f"[{literal}]", [jolvan.Min(), jolvan.Max()])
    assert repr(result) == f"QueryResult(exists=True, min={text}, max={text})"
    assert float(text.replace("NaN", "nan")) == result.min()


@pytest.mark.parametrize("literals, text", [
    ("1e400, -1e400", "NaN"),
    ("0.1, 0.2", "0.30000000000000004"),
    ("1, 2, 3", "6"),
])
def test_repr_writes_sums(literals, text):
    result = result_of(f"[{literals}]", jolvan.Sum())
    assert repr(result) == f"QueryResult(sum={text})"
    if text == "NaN":
        assert math.isnan(result.sum())


# ---------------------------------------------------------------------------------------------
# Matched values as Python objects.

BIG_INTEGERS = [
    "12345678901234567890",
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551616",
    "170141183460469231731687303715884105727",
    "-170141183460469231731687303715884105728",
    "340282366920938463463374607431768211455",  # the largest 128-bit magnitude
    "-340282366920938463463374607431768211455",
    "340282366920938463463374607431768211456",  # one past it
    "-340282366920938463463374607431768211456",
    "0000000000000000000000000000000000000000012345678901234567890",
    "9" * 200,
    "-" + "9" * 200,
]


@pytest.mark.parametrize("use_float", [False, True])
def test_integers_convert_exactly_whatever_use_float_says(use_float):
    literals = ["0", "-0", "7", "007", "-9223372036854775808", "9223372036854775807"] + BIG_INTEGERS
    received = values_of("[" + ", ".join(literals) + "]", use_float=use_float)
    assert received == [int(literal) for literal in literals]
    assert all(type(value) is int for value in received)


DECIMAL_LITERALS = ["1.5", "-0.0", "0.1", "1e400", "1E-400", "-2.50e3", "0.10000000000000001",
                    "123456789012345678901234567890.5"]


def test_other_numbers_convert_to_decimal_by_default():
    received = values_of("[" + ", ".join(DECIMAL_LITERALS) + "]")
    assert all(type(value) is Decimal for value in received)
    assert [str(value) for value in received] == [str(Decimal(x)) for x in DECIMAL_LITERALS]


def test_other_numbers_convert_to_float_with_use_float():
    received = values_of("[" + ", ".join(DECIMAL_LITERALS) + "]", use_float=True)
    assert all(type(value) is float for value in received)
    assert received == [float(x) for x in DECIMAL_LITERALS]
    assert math.copysign(1.0, received[1]) == -1.0
    assert received[3] == math.inf


def test_malformed_number_text_is_rejected_by_decimal_or_reads_as_nan():
    assert [str(v) for v in values_of("[12abc]", use_float=True)] == ["nan"]
    with pytest.raises(decimal.InvalidOperation):
        values_of("[12abc]")


@pytest.mark.parametrize("use_float, expected", [
    (False, [[Decimal("1.5"), 2]]),
    (True, [[1.5, 2]]),
])
def test_mode_and_value_counts_follow_the_runs_use_float(use_float, expected):
    result = result_of("[1.5, 1.50, 2]", [jolvan.ValueCounts()], use_float=use_float)
    mode = result.mode()
    assert mode == expected
    assert type(mode[0][0]) is type(expected[0][0])
    counts = result.value_counts()
    assert counts == {expected[0][0]: 2, 2: 1}
    assert {type(key) for key in counts} == {type(expected[0][0]), int}


def test_strings_literals_and_containers():
    received = values_of(
        '["plain", "\\u00e9\\ud83d\\ude00", "\\ud83d", true, false, null, [], {}, '
        '[1, [2, {"k": [null]}]]]')
    assert received == ["plain", "\u00e9\U0001F600", "\ufffd", True, False, None, [], {},
                        [1, [2, {"k": [None]}]]]
    assert [type(v) for v in received[3:6]] == [bool, bool, type(None)]


def test_duplicate_keys_keep_first_position_and_last_value():
    (received,) = values_of('[{"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}}]')
    assert received == {"a": 3, "b": 2, "c": {"x": [2]}}
    assert list(received) == ["a", "b", "c"]


def test_deeply_nested_value_converts():
    depth = 1000  # the deepest matched value that builds
    (received,) = values_of("[" + "[" * depth + "]" * depth + "]", query="[*]")
    for _ in range(depth - 1):
        assert len(received) == 1
        received = received[0]
    assert received == []


# ---------------------------------------------------------------------------------------------
# The class itself.

def test_class_cannot_be_created_or_subclassed():
    with pytest.raises(TypeError, match=r"^cannot create 'jolvan\.QueryResult' instances$"):
        jolvan.QueryResult()
    with pytest.raises(TypeError):
        type("Sub", (jolvan.QueryResult,), {})


def test_class_identity_and_docstrings():
    cls = jolvan.QueryResult
    assert cls.__module__ == "jolvan"
    assert cls.__qualname__ == "QueryResult"
    assert cls.__doc__ == ("Result of one query on one source: the computed accumulators, "
                           "read through the subsumption accessors.")
    assert type(result_of("[1]", jolvan.Count())) is cls
    assert cls.types.__doc__ == (
        'The distinct JSON types seen at the matched positions, as a set of lowercase name '
        'strings (`{"number", "string", ...}`), if `Types` ran.')
    assert cls.mode.__doc__ == "The mode as a list of `(value, count)` pairs (ties included)."
    assert cls.value_counts.__doc__ == "The value\u2192count map, if `ValueCounts` ran."
    assert cls.is_partial.__doc__ == "True when this result covers only part of its source."
    assert cls.bytes_covered.__doc__.startswith(
        "How many bytes this result covers, or `None` for a complete run.")


@pytest.mark.parametrize("name", ACCESSORS)
def test_methods_take_no_arguments(name):
    method = getattr(jolvan.QueryResult, name)
    assert method.__text_signature__ == "($self)"
    assert str(inspect.signature(getattr(result_of("[1]", jolvan.Count()), name))) == "()"
    with pytest.raises(TypeError):
        getattr(result_of("[1]", jolvan.Count()), name)(1)


@pytest.mark.parametrize("name", ["is_partial", "bytes_covered"])
def test_getters_are_read_only(name):
    result = result_of("[1]", jolvan.Count())
    with pytest.raises(AttributeError):
        setattr(result, name, 5)


# ---------------------------------------------------------------------------------------------
# Real documents against the json module: every value, number kind and key order must agree.

def exact(value):
    """A form that tells Decimal('1.0') from Decimal('1'), floats by repr, and keeps key order."""
    if isinstance(value, (Decimal, float)):
        return (type(value).__name__, repr(value))
    if isinstance(value, list):
        return [exact(item) for item in value]
    if isinstance(value, dict):
        return [(key, exact(item)) for key, item in value.items()]
    return (type(value).__name__, value)


DOCUMENTS = sorted((DATA / "corpus").glob("*.json")) + sorted(
    (DATA / "jsontestsuite" / "test_parsing").glob("y_*.json"))


@pytest.mark.parametrize("use_float", [False, True])
@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda path: path.name)
def test_documents_convert_like_the_json_module(path, use_float):
    text = path.read_text(encoding="utf-8")
    expected = json.loads(text, parse_float=float if use_float else Decimal)
    # Wrapped in an array so that documents with a scalar at the top are matched too.
    (received,) = values_of("[" + text + "]", use_float=use_float)
    assert exact(received) == exact(expected)


# (corpus file, query, the matched values picked from the parsed document)
COUNTED = [
    ("numbers.json", "[*]", lambda doc: doc),
    ("canada.json", "features[*].geometry.coordinates[*][*][0]",
     lambda doc: [point[0] for feature in doc["features"]
                  for ring in feature["geometry"]["coordinates"] for point in ring]),
    ("twitter.json", "statuses[*].user.lang",
     lambda doc: [status["user"]["lang"] for status in doc["statuses"]]),
]


@pytest.mark.parametrize("name, query, pick", COUNTED, ids=[row[1] for row in COUNTED])
def test_value_counts_agree_with_a_counter(name, query, pick):
    # Decimal, like the value model, compares numbers by exact value (1 == 1.0 == 1e0).
    document = json.loads((DATA / "corpus" / name).read_text(encoding="utf-8"),
                          parse_float=Decimal)
    expected = collections.Counter(pick(document))
    result = jolvan.Query(str(DATA / "corpus" / name), query, jolvan.ValueCounts()).result()
    assert result.value_counts() == expected
    assert result.count() == sum(expected.values())
    assert result.count_unique() == len(expected)
    top = max(expected.values())
    assert sorted(map(repr, result.mode())) == sorted(
        repr([value, count]) for value, count in expected.items() if count == top)


# Distinct JSON values that become equal Python keys: 1 and true, 0 and false and 0.0, two
# decimal texts that round to one float.
MERGED = [
    ("[1, true, true, 1, 1]", False),
    ("[0, false, 0.0, 0e5, -0]", False),
    ('[1, "1", 1.0, true, 1.00, "1"]', False),
    ("[0.1, 0.10000000000000001, 0.1, 1e-1]", True),
    ("[0.1, 0.10000000000000001, 0.1, 1e-1]", False),
    ("[2, 2.0, 3, 3.5, 3.50, 2e0]", True),
]


@pytest.mark.parametrize("text, use_float", MERGED)
def test_value_counts_add_up_values_that_become_equal_keys(text, use_float):
    values = json.loads(text, parse_float=float if use_float else Decimal)
    expected = collections.Counter(values)
    result = result_of(text, jolvan.ValueCounts(), use_float=use_float)
    counts = result.value_counts()
    assert counts == expected
    assert sum(counts.values()) == result.count() == len(values)
    # Each key is one of the values it counts, as converted (which one depends on the order of
    # the hash table, like the order of the dict).
    for key in counts:
        assert any(type(key) is type(value) and key == value for value in values), key
