"""describe() and Description: paths, types and distinct counts against a walk of the json
module's parse, the printed form character for character, limit_bytes, argument checks in
order, failures raised as the scan reports them, and Ctrl-C."""

import collections
import gzip
import inspect
import io
import json
import pathlib
import signal
import threading

import pytest
from hypothesis import given, settings, strategies as st

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = DATA / "corpus"
SUITE = DATA / "jsontestsuite" / "test_parsing"

MIB = 1_048_576
DASH = "\u2014"
SINGLE_SOURCE = "table() takes a single source, got {} (rows from different sources would have no defined order)"


# ---- The reference: a walk of what the json module parsed ---------------------------------------

class Obj(list):
    """An object's members in document order, duplicates kept."""


class Num(str):
    """A number as it was written."""


def parse(text):
    return json.loads(text, object_pairs_hook=Obj, parse_int=Num, parse_float=Num)


def scalar_type_and_text(value):
    if value is None:
        return "null", "null"
    if value is True or value is False:
        return "boolean", "true" if value else "false"
    if isinstance(value, Num):
        return "number", str(value)
    return "string", value


def reference(documents, cap=1000):
    """{path: {"count", "types", "distinct"}} in first-seen order, and the deepest nesting."""
    seen = {}
    depth = 0

    def visit(value, path, prefix, level):
        nonlocal depth
        entry = seen.setdefault(path, [0, collections.Counter(), set()])
        entry[0] += 1
        if isinstance(value, Obj):
            entry[1]["object"] += 1
            depth = max(depth, level + 1)
            for key, item in value:
                name = key if prefix == "" else prefix + "." + key
                visit(item, name, name, level + 1)
        elif isinstance(value, list):
            entry[1]["array"] += 1
            depth = max(depth, level + 1)
            for item in value:
                visit(item, prefix + "[]", prefix + "[]", level + 1)
        else:
            kind, text = scalar_type_and_text(value)
            entry[1][kind] += 1
            entry[2].add(text)

    for document in documents:
        visit(document, "$", "", 0)
    paths = {}
    for path, (count, types, texts) in seen.items():
        ordered = sorted(types.items(), key=lambda item: (-item[1], item[0].encode()))
        paths[path] = {"count": count, "types": dict(ordered),
                       "distinct": None if len(texts) > cap else len(texts)}
    return paths, depth


def documents_of(path):
    text = path.read_text(encoding="utf-8")
    if path.suffix == ".ndjson":
        return [parse(line) for line in text.splitlines() if line.strip()]
    return [parse(text)]


def assert_matches_reference(description, documents, cap=1000):
    paths, depth = reference(documents, cap)
    got = description.paths()
    assert list(got) == list(paths)
    for path in paths:
        assert got[path] == paths[path], path
        assert list(got[path]["types"]) == list(paths[path]["types"]), path
    assert description.max_depth == depth
    assert len(description) == len(paths)


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda path: path.name)
def test_corpus_documents_match_the_reference(path, mode):
    description = jolvan.describe(str(path), mode=mode)
    assert_matches_reference(description, documents_of(path))
    assert description.bytes_scanned == path.stat().st_size


@pytest.mark.parametrize("cap", [0, 1, 7, 100])
def test_distinct_caps_on_a_corpus_file(cap):
    path = CORPUS / "github_events.json"
    assert_matches_reference(jolvan.describe(str(path), distinct_cap=cap), documents_of(path), cap)


def suite_documents():
    for path in sorted(SUITE.glob("y_*.json")):
        raw = path.read_bytes()
        # Escapes make the raw texts the profile keeps differ from the parsed ones.
        if b"\\" in raw:
            continue
        yield path


@pytest.mark.parametrize("path", list(suite_documents()), ids=lambda path: path.name)
def test_valid_suite_documents_match_the_reference_or_fail_as_a_scan_does(path):
    raw = path.read_bytes()
    document = parse(raw.decode("utf-8"))
    if isinstance(document, list):
        assert_matches_reference(jolvan.describe(raw), [document])
    else:
        # A scalar outside any container is malformed for every scan, describe included.
        with pytest.raises(_errors.Corrupted):
            jolvan.describe(raw)
        with pytest.raises(_errors.Corrupted):
            jolvan.Query(raw, "", "count").result()


# Texts that JSON writes without escapes, so that raw and parsed texts agree.
plain_text = st.text(st.characters(blacklist_categories=("Cs", "Cc"), blacklist_characters='"\\'),
                     max_size=6)
json_scalars = st.none() | st.booleans() | st.integers(-(2**70), 2**70) | \
    st.floats(allow_nan=False, allow_infinity=False) | plain_text
json_containers = st.recursive(
    st.lists(json_scalars, max_size=4) | st.dictionaries(plain_text, json_scalars, max_size=4),
    lambda children: st.lists(children | json_scalars, max_size=4)
    | st.dictionaries(plain_text, children | json_scalars, max_size=4),
    max_leaves=25,
)


class ChunkedReader:
    """Hands the bytes out in chunks of the given sizes, in turn: buffer boundaries anywhere."""

    def __init__(self, data, sizes):
        self.data, self.sizes, self.at, self.calls = data, sizes, 0, 0

    def read(self, size=-1):
        n = self.sizes[self.calls % len(self.sizes)]
        self.calls += 1
        chunk = self.data[self.at:self.at + n]
        self.at += len(chunk)
        return chunk


@settings(max_examples=150, deadline=None)
@given(st.lists(json_containers, max_size=5), st.lists(st.integers(1, 40), min_size=1, max_size=5),
       st.integers(0, 6))
def test_generated_streams_cut_anywhere_match_the_reference(records, sizes, cap):
    data = "\n".join(json.dumps(record, ensure_ascii=False) for record in records).encode()
    description = jolvan.describe(ChunkedReader(data, sizes), distinct_cap=cap)
    assert_matches_reference(description, [parse(line) for line in data.decode().splitlines()], cap)
    assert description.bytes_scanned == len(data)


# ---- Paths, types and distinct counts -----------------------------------------------------------

NESTED = '{"a": 1, "b": [1, 2, {"c": null}]}'


def test_a_nested_document():
    description = jolvan.describe(NESTED)
    assert description.paths() == {
        "$": {"count": 1, "types": {"object": 1}, "distinct": 0},
        "a": {"count": 1, "types": {"number": 1}, "distinct": 1},
        "b": {"count": 1, "types": {"array": 1}, "distinct": 0},
        "b[]": {"count": 3, "types": {"number": 2, "object": 1}, "distinct": 2},
        "b[].c": {"count": 1, "types": {"null": 1}, "distinct": 1},
    }
    assert list(description.paths()["b[]"]["types"]) == ["number", "object"]
    assert (len(description), description.max_depth, description.bytes_scanned) == (5, 3, 34)


def test_ndjson_records_count_at_the_root():
    paths = jolvan.describe(b'{"x":1}\n{"x":2}\n{"x":"2"}\n').paths()
    assert paths["$"]["count"] == 3
    assert paths["x"] == {"count": 3, "types": {"number": 2, "string": 1}, "distinct": 2}


@pytest.mark.parametrize("values, distinct", [
    ('1, 1.0, 1', 2),
    ('"a", "\\u0061"', 2),
    ('"2", 2', 1),
    ('true, "true", false', 2),
])
def test_distinct_counts_raw_texts(values, distinct):
    assert jolvan.describe("[" + values + "]").paths()["[]"]["distinct"] == distinct


@pytest.mark.parametrize("cap, values, distinct", [
    (2, "1, 2, 3", None),
    (2, "1, 2, 2, 1", 2),
    (0, "1", None),
    (0, "{}, []", 0),
])
def test_distinct_cap(cap, values, distinct):
    assert jolvan.describe("[" + values + "]", distinct_cap=cap).paths()["[]"]["distinct"] == distinct


def test_path_texts_are_raw_member_names():
    paths = jolvan.describe(b'{"a.b": 1, "a": {"b": 2}, "": 3, "x": {"": 4}, "\xff": 5}').paths()
    assert list(paths) == ["$", "a.b", "a", "", "x", "x.", "\ufffd"]
    assert paths["a.b"]["count"] == 2


def test_an_empty_source():
    description = jolvan.describe(b"")
    assert (len(description), description.max_depth, description.paths()) == (0, 0, {})
    assert repr(description) == ("Description(0 paths, max_depth=0, 0.0MB scanned)\n"
                                 "path      count   distinct  types\n")


# ---- Printed form ---------------------------------------------------------------------------------

def test_the_printed_form():
    assert repr(jolvan.describe(NESTED)) == (
        "Description(5 paths, max_depth=3, 0.0MB scanned)\n"
        "path       count   distinct  types\n"
        "$              1          \u2014  object\n"
        "a              1          1  number\n"
        "b              1          \u2014  array\n"
        "b[]            3          2  number\u00d72, object\u00d71\n"
        "b[].c          1          1  null\n")
    assert str(jolvan.describe(NESTED)) == repr(jolvan.describe(NESTED))


def test_the_printed_form_shows_high_past_the_cap_and_40_rows():
    document = "{" + ", ".join(f'"k{i}": [{i}, {i + 1}]' for i in range(22)) + "}"
    description = jolvan.describe(document, distinct_cap=1)
    assert len(description) == 45
    assert len(description.paths()) == 45
    lines = repr(description).split("\n")
    assert lines[0] == "Description(45 paths, max_depth=2, 0.0MB scanned)"
    assert lines[1] == f"{'path':<5}  {'count':>9}  {'distinct':>9}  types"
    assert lines[3] == f"{'k0':<5}  {1:>9}  {DASH:>9}  array"
    assert lines[4] == f"{'k0[]':<5}  {2:>9}  {'high':>9}  number"
    assert lines[-2] == "\u2026 5 more paths (see .paths())"
    assert lines[-1] == ""
    assert len(lines) == 2 + 40 + 2


def test_megabytes_scanned(tmp_path):
    path = tmp_path / "big.ndjson"
    path.write_bytes(b'{"a": 1}\n' * 300_000)
    assert repr(jolvan.describe(str(path))).startswith(
        "Description(2 paths, max_depth=1, 2.7MB scanned)\n")


# ---- limit_bytes ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def truncated_file(tmp_path_factory):
    """9 MB of an array of objects that never closes."""
    path = tmp_path_factory.mktemp("describe") / "cut.json"
    with open(path, "wb") as out:
        out.write(b"[")
        out.write(b'{"id": 12345, "tags": ["a", "b"]},\n' * 250_000)
    return path


@pytest.mark.parametrize("mode, buffer", [("batched", MIB), ("pipelined", 4 * MIB)])
def test_limit_bytes_reads_one_buffer_and_forgives_what_is_open(truncated_file, mode, buffer):
    description = jolvan.describe(str(truncated_file), limit_bytes=1, mode=mode)
    assert description.bytes_scanned == buffer
    assert description.paths()["$"]["count"] == 1
    # The cut falls in the middle of a record: the last object is counted when it opened.
    assert description.paths()["[]"]["count"] == truncated_file.read_bytes()[:buffer].count(b"{")
    with pytest.raises(_errors.Incomplete):
        jolvan.describe(str(truncated_file), mode=mode)


def test_limit_bytes_is_checked_after_each_buffer(truncated_file):
    description = jolvan.describe(str(truncated_file), limit_bytes=MIB + 1, mode="batched")
    assert description.bytes_scanned == 2 * MIB
    assert jolvan.describe(b"[1]", limit_bytes=0).bytes_scanned == 3
    assert len(jolvan.describe(b"[1]", limit_bytes=10**12)) == 2


def test_limit_bytes_never_closes_the_callers_file(truncated_file):
    with open(truncated_file, "rb") as source:
        jolvan.describe(source, limit_bytes=1)
        assert not source.closed


# ---- Sources ---------------------------------------------------------------------------------------

def test_every_source_form(tmp_path):
    expected = jolvan.describe(NESTED).paths()
    plain = tmp_path / "doc.json"
    plain.write_text(NESTED)
    packed = tmp_path / "doc.json.gz"
    packed.write_bytes(gzip.compress(NESTED.encode()))
    for source in [str(plain), [str(plain)], str(tmp_path / "*.json"), NESTED.encode(),
                   bytearray(NESTED.encode()), io.BytesIO(NESTED.encode()), io.StringIO(NESTED),
                   str(packed), jolvan.Source(io.BytesIO(gzip.compress(NESTED.encode())),
                                              compression="gzip")]:
        description = jolvan.describe(source)
        assert description.paths() == expected, source
        # Bytes are counted after decompression.
        assert description.bytes_scanned == len(NESTED)


def test_a_failing_read_raises_runtime_error():
    class Failing:
        def read(self, size=-1):
            raise OSError("disk on fire")

    with pytest.raises(RuntimeError, match=r"^error reading source #0: OSError: disk on fire$"):
        jolvan.describe(Failing())


def test_an_interrupt_inside_read_propagates_as_it_is():
    interrupt = KeyboardInterrupt("stop reading")

    class Interrupted:
        def read(self, size=-1):
            raise interrupt

    with pytest.raises(KeyboardInterrupt) as raised:
        jolvan.describe(Interrupted())
    assert raised.value is interrupt


# ---- Failures ------------------------------------------------------------------------------------

@pytest.mark.parametrize("document, error, message", [
    (b"5", _errors.Corrupted, "malformed JSON at byte 0: atom outside any container"),
    (b'"x"', _errors.Corrupted, "malformed JSON at byte 0: string outside any container"),
    (b'{"a": 1}\n7\n', _errors.Corrupted, "malformed JSON at byte 9: atom outside any container"),
    (b"[1]]", _errors.Corrupted, "malformed JSON at byte 3: closing bracket with no matching open"),
    (b'[1, {"a": 2', _errors.Incomplete, "input ended at byte 11: input ended with 2 containers still open"),
    (b'["ab', _errors.Incomplete, "input ended at byte 4: input ended while a string was still open"),
])
def test_malformed_and_truncated_input_raise_as_a_query_would(document, error, message):
    with pytest.raises(error) as raised:
        jolvan.describe(document)
    assert str(raised.value).startswith(message + "\n  near: ")
    assert raised.value.recover() == []
    with pytest.raises(error) as from_query:
        jolvan.Query(document, "", "count").result()
    assert message in str(from_query.value)


# ---- Arguments -------------------------------------------------------------------------------------

def test_signature_and_registration():
    assert str(inspect.signature(jolvan.describe)) == (
        "(source, *, limit_bytes=None, distinct_cap=1000, mode=None)")
    names = jolvan.__all__
    assert names.index("kvitems") < names.index("describe") < names.index("_active_kernel")
    description = jolvan.describe(b"[]")
    assert not hasattr(jolvan, "Description")
    assert type(description).__name__ == "Description"
    assert str(inspect.signature(type(description).paths)) == "(self, /)"
    with pytest.raises(TypeError, match=r"^cannot create 'jolvan.Description' instances$"):
        type(description)()
    with pytest.raises(TypeError):
        class Sub(type(description)):
            pass
    with pytest.raises(AttributeError):
        description.max_depth = 3


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limit_bytes": "1"}, TypeError, "argument 'limit_bytes': 'str' object cannot be interpreted as an integer"),
    ({"distinct_cap": 1.5}, TypeError, "argument 'distinct_cap': 'float' object cannot be interpreted as an integer"),
    ({"distinct_cap": None}, TypeError, "argument 'distinct_cap': 'NoneType' object cannot be interpreted as an integer"),
    ({"mode": 1}, TypeError, "argument 'mode' must be str, not int"),
    ({"mode": "Auto"}, ValueError, "unknown mode \"Auto\"; expected 'auto', 'pipelined', or 'batched'"),
    ({"limit_bytes": -1}, OverflowError, None),
    ({"distinct_cap": -1}, OverflowError, None),
])
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        jolvan.describe(b"[]", **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_index_objects_count_and_none_means_not_given():
    class Three:
        def __index__(self):
            return 3

    assert jolvan.describe("[1, 2, 3, 4]", distinct_cap=Three()).paths()["[]"]["distinct"] is None
    assert jolvan.describe("[1]", limit_bytes=None, mode=None).bytes_scanned == 3


@pytest.mark.parametrize("source, error, message", [
    (["[1]", "[2]"], ValueError, SINGLE_SOURCE.format(2)),
    ([], ValueError, SINGLE_SOURCE.format(0)),
    (jolvan.Source("[1]", name="n"), ValueError,
     "Source(name=...) labels Query results; table() does not use source names"),
    (jolvan.Source("[1]", progress=print), ValueError,
     "Source(progress=...) is only supported by Query; table() has no progress callbacks"),
    (("[1]",), ValueError, "each source must be a path/glob string, JSON text (str/bytes), or a file-like object with read()"),
    ("no/such/file.json", ValueError, 'not a readable file: "no/such/file.json"'),
])
def test_source_errors(source, error, message):
    with pytest.raises(error) as raised:
        jolvan.describe(source)
    assert str(raised.value) == message


def test_missing_and_surplus_arguments():
    with pytest.raises(TypeError):
        jolvan.describe()
    with pytest.raises(TypeError):
        jolvan.describe(b"[]", 5)
    with pytest.raises(TypeError):
        jolvan.describe(b"[]", cap=5)


# ---- The interpreter lock and Ctrl-C ---------------------------------------------------------------

@pytest.fixture(scope="module")
def many_records():
    return b'{"n": 1, "s": "text"}\n' * 3_000_000


def test_an_interrupt_stops_the_scan(many_records):
    source = io.BytesIO(many_records)
    scanning = threading.Event()
    scanning.set()

    def interrupt(signum, frame):
        # A signal that comes after the call is over must not escape into the test run.
        if scanning.is_set():
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGUSR1, interrupt)
    main = threading.main_thread().ident

    def send():
        while source.tell() == 0:
            pass
        signal.pthread_kill(main, signal.SIGUSR1)

    sender = threading.Thread(target=send)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            jolvan.describe(source, mode="batched")
        # Stopped at a buffer boundary, long before the end.
        assert source.tell() < len(many_records)
    finally:
        scanning.clear()
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
