"""Accumulators over scalars agree with Python's json module read with exact decimals.

Distinct counts, value counts, modes and unique values look strings up by their raw bytes and
numbers by their value, and the numeric accumulators read integers straight from the atom; the
json module (parse_float=Decimal, so that numbers compare by exact value as jolvan compares them)
is the oracle for every spelling of one value: escaped and plain strings, invalid UTF-8, numbers
written as 1, 1.0 and 1e0, -0 and 0, integers beyond 64 bits and around 2**53.
"""

import collections
import json
import math
import pathlib
import re
import struct
from decimal import Decimal

import pytest

import jolvan

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

STRINGS = [
    r'"a"', r'"\u0061"', r'"a"', r'"A"', r'"\u0041"', '"caf\u00e9"', r'"caf\u00e9"', r'"caf\u00E9"',
    r'"\ud83d\ude00"', '"\U0001F600"', r'"\"quoted\""', r'"\\"', r'"\/"', '"/"', r'"tab\there"',
    '"tab\\u0009here"', '""', r'"a long string that does not fit in a small buffer"',
    r'"a long string that does not fit in a small buffer\u0021"',
    '"a long string that does not fit in a small buffer!"',
    '"1"', '"1.0"', '"true"', '"null"',
]
NUMBERS = [
    "1", "1.0", "1e0", "10e-1", "0.1e1", "-0", "0", "0.0", "-0.0", "0e5", "1.5", "15e-1",
    "0.1", "0.10000000000000001", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "9999999999999999999", "10000000000000000000", "9007199254740993",
    "9007199254740992", "9007199254740993.0", "-9007199254740993",
    "123456789012345678901234567890", "123456789012345678901234567890.000", "1e400", "-7", "-7",
]
NUMBER_STRINGS = ['"1"', '"1.0"', '" 3 "', '"+1"', '".5"', '"1e3"', '"NaN"', '"inf"', '""',
                  '"12abc"', '"9007199254740993"', '"-0"', '"  -12.5e1 "',
                  # Escapes are not decoded for the number test: this one is not a number.
                  '"1\\u0030"']
LITERALS = ["true", "false", "null", "true", "null", "false", "true"]

# Invalid UTF-8 inside strings: each maximal ill-formed sequence reads as one U+FFFD, as
# Python's "replace" reads it.
INVALID_UTF8 = [b'"\xff"', b'"\xef\xbf\xbd"', b'"\xc3"', b'"a\xc3b"', b'"\xed\xa0\x80"',
                b'"\xf0\x9f\x98"', b'"\xe2\x82"', b'"caf\xc3\xa9"', b'"caf\\u00e9"']


def document(items):
    """Three lines, each a JSON array of the items, so repeats come from every line."""
    items = [i.encode() if isinstance(i, str) else i for i in items]
    line = b"[" + b",".join(items) + b"]\n"
    return line * 3


def oracle(text):
    values = []
    for line in text.decode("utf-8", "replace").splitlines():
        values.extend(json.loads(line, parse_float=Decimal))
    return values


def strict(values):
    """Values with their types and spellings, so that 1 and Decimal('1.0') differ."""
    return [(type(v).__name__, repr(v)) for v in values]


def first_occurrences(values):
    """Within one of the documents below Python equality is jolvan's (no 1 beside True)."""
    out = []
    for v in values:
        if v not in out:
            out.append(v)
    return out


@pytest.mark.parametrize("items", [STRINGS, NUMBERS, NUMBER_STRINGS, LITERALS, INVALID_UTF8],
                         ids=["strings", "numbers", "number-strings", "literals", "invalid-utf8"])
@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_distinct_values_agree_with_the_json_module(items, mode):
    text = document(items)
    expected = oracle(text)
    values, unique = [], []
    q = jolvan.Query(text, "[*]", ["count_unique", "value_counts", "mode",
                                   jolvan.Values(into=values), jolvan.ValuesUnique(into=unique)],
                     mode=mode)
    r = q.result()
    # Within one of these documents the json types never mix 1 with True, so Python equality
    # is jolvan's equality.
    counts = collections.Counter(expected)
    assert strict(values) == strict(expected)
    assert r.count_unique() == len(counts)
    assert r.value_counts() == dict(counts)
    assert sum(r.value_counts().values()) == len(expected)
    top = max(counts.values())
    assert sorted(c for _, c in r.mode()) == [top] * sum(1 for c in counts.values() if c == top)
    assert all(counts[v] == c for v, c in r.mode())
    assert strict(unique) == strict(first_occurrences(expected))
    # The pull iterator hands out the same objects, and floats for decimals with use_float.
    assert strict(list(jolvan.items(text, "[*]", mode=mode))) == strict(expected)
    floats = [float(v) if isinstance(v, Decimal) else v for v in expected]
    assert strict(list(jolvan.items(text, "[*]", mode=mode, use_float=True))) == strict(floats)


def as_number(v):
    """The numeric accumulators' reading of a JSON value (None when it is not a number)."""
    if isinstance(v, bool) or v is None:
        return None
    if isinstance(v, (int, Decimal)):
        return float(v)
    if isinstance(v, str):
        text = v.strip()
        if re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text):
            return float(text)
    return None


def item_as_number(item):
    """The same from an item's JSON text: a string is read from its raw text, escapes kept
    (so a string with an escape is never a number), an integer as an exact decimal (so that
    -0 keeps its sign)."""
    if item.startswith('"'):
        return as_number(item[1:-1])
    return as_number(json.loads(item, parse_int=Decimal, parse_float=Decimal))


@pytest.mark.parametrize("items", [NUMBERS, NUMBER_STRINGS, LITERALS + NUMBERS[:8]],
                         ids=["numbers", "number-strings", "mixed"])
def test_numeric_accumulators_agree_bit_for_bit(items):
    text = document(items)
    numbers = [x for x in map(item_as_number, items * 3) if x is not None]
    r = jolvan.Query(text, "[*]", ["sum", "mean", "min", "max", "product"]).result()
    total = 0.0
    product = 1.0
    for x in numbers:
        total += x
        product *= x
    bits = lambda x: struct.pack("<d", x)  # noqa: E731
    assert bits(r.sum()) == bits(total)
    assert bits(r.mean()) == bits(total / len(numbers))
    assert bits(r.product()) == bits(product) or (math.isnan(r.product()) and math.isnan(product))
    assert r.agg_skipped() == len(oracle(text)) - len(numbers)
    smallest = numbers[0]
    largest = numbers[0]
    for x in numbers[1:]:  # the later of equal values stays, so -0.0 after 0 wins
        smallest = x if not smallest < x else smallest
        largest = x if not largest > x else largest
    assert bits(r.min()) == bits(smallest) and bits(r.max()) == bits(largest)


def test_minus_zero_is_read_with_its_sign():
    r = jolvan.Query("[0, -0]", "[*]", ["min", "max", "sum"]).result()
    assert math.copysign(1, r.min()) == -1 and math.copysign(1, r.max()) == -1
    assert math.copysign(1, jolvan.Query("[-0]", "[*]", "sum").result().sum()) == 1


CORPUS_SCALARS = [
    ("github_events.json", ["[*].actor.login", "[*].type", "[*].repo.id", "[*].payload.size",
                            "[*].public", "[*].payload.commits[*].message"]),
    ("twitter.json", ["statuses[*].user.screen_name", "statuses[*].text", "statuses[*].id",
                      "statuses[*].user.followers_count", "statuses[*].lang"]),
    ("citm_catalog.json", ["performances[*].seatCategories[*].areas[*].areaId",
                           "performances[*].start", "events.*.name"]),
    ("numbers.json", ["[*]"]),
]


def select(doc, query):
    values = [doc]
    for step in query.split("."):
        name, _, rest = step.partition("[")
        indexes = re.findall(r"\[\*\]", "[" + rest if rest else "")
        nxt = []
        for v in values:
            if name == "*" and isinstance(v, dict):
                nxt.extend(v.values())
            elif name and isinstance(v, dict) and name in v:
                nxt.append(v[name])
            elif not name:
                nxt.append(v)
        for _ in indexes:
            nxt = [e for v in nxt if isinstance(v, list) for e in v]
        values = nxt
    return values


@pytest.mark.parametrize("name, queries", CORPUS_SCALARS, ids=[c[0] for c in CORPUS_SCALARS])
def test_corpus_scalars_agree_with_the_json_module(name, queries):
    file = DATA / "corpus" / name
    doc = json.loads(file.read_text(encoding="utf-8"), parse_float=Decimal)
    streams = {query: [] for query in queries}
    q = jolvan.Query(str(file), {query: ["count_unique", "value_counts", "sum",
                                         jolvan.Values(into=streams[query])]
                                 for query in queries})
    for i, query in enumerate(queries):
        expected = select(doc, query)
        assert expected, query
        r = q.result(query=i)
        assert strict(streams[query]) == strict(expected), query
        if any(isinstance(v, bool) for v in expected):
            expected = [("bool", v) if isinstance(v, bool) else v for v in expected]
            assert r.count_unique() == len(set(expected)), query
            continue
        counts = collections.Counter(expected)
        assert r.count_unique() == len(counts), query
        assert r.value_counts() == dict(counts), query
        total = 0.0
        for x in map(as_number, expected):
            if x is not None:
                total += x
        assert r.sum() == total, query
