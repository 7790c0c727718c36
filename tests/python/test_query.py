import decimal
import inspect
import json
import pathlib

import numpy
import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


# ---- Construction checks, in the order they are made -----------------------------------------

@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(sources="[1]", queries="a"), ValueError,
         "accumulators is required when queries is a list"),
        (dict(sources="[1]", queries={"a": "count"}, accumulators="count"), ValueError,
         "pass accumulators inside the dict, not as a separate argument"),
        (dict(sources=[], queries="a", accumulators="count"), ValueError,
         "Query requires at least one source"),
        (dict(sources="[1]", queries=[], accumulators="count"), ValueError,
         "Query requires at least one query"),
        (dict(sources="[1]", queries="a", accumulators="count", limit=0), ValueError,
         "limit must be at least 1 (omit it for no limit)"),
        (dict(sources="[1]", queries="a", accumulators="count", limit=0, progress_interval=5),
         ValueError, "progress_interval= only makes sense with a progress= callback"),
        (dict(sources="[1]", queries="a", accumulators="count", progress=print,
              progress_interval=0), ValueError, "progress_interval must be at least 1"),
        (dict(sources="[1]", queries="a", accumulators=[]), ValueError,
         'query "a" has no accumulators'),
        (dict(sources="[1]", queries=["a", 3], accumulators="count"), ValueError,
         "queries must be strings"),
        (dict(sources="[1]", queries=("a",), accumulators="count"), ValueError,
         "queries must be a string, a list of strings, or a dict"),
        (dict(sources="[1]", queries={3: "count"}), ValueError, "query keys must be strings"),
        (dict(sources={3: "[1]"}, queries="a", accumulators="count"), ValueError,
         "source names must be strings"),
        (dict(sources="[1]", queries="a", accumulators=3), ValueError,
         'accumulators must be Accumulator objects (Count(), Sum(), ...) or bare-name strings '
         '("count", "sum", ...)'),
        (dict(sources="[1]", queries="a", accumulators="count-unique"), ValueError,
         'unknown accumulator "count-unique"; expected one of: count, count_unique, '
         'value_counts, exists, min, max, sum, mean, product, mode, types, values, '
         'values_unique (or an Accumulator object such as Values(into=...))'),
        (dict(sources="[1]", queries="a", accumulators="keyed_values"), ValueError,
         'unknown accumulator "keyed_values"'),
        (dict(sources="[1]", queries="a", accumulators="count", mode="Auto"), ValueError,
         "unknown mode \"Auto\"; expected 'auto', 'pipelined', or 'batched'"),
        (dict(sources="[1]", queries="a..b", accumulators="count"), ValueError,
         'failed to compile query "a..b": Unexpected token:  --> 1:3\n  |\n1 | a..b\n'
         '  |   ^---\n  |\n  = expected step'),
        (dict(sources=(1, 2), queries="a", accumulators="count"), ValueError,
         "each source must be a path/glob string, JSON text (str/bytes), or a file-like object "
         "with read()"),
        (dict(sources="42", queries="a", accumulators="count"), ValueError,
         'not a readable file: "42"'),
    ],
)
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error) as caught:
        jolvan.Query(**kwargs)
    assert str(caught.value).startswith(message) if message.endswith('"keyed_values"') \
        else str(caught.value) == message


def test_into_bound_twice_is_refused_but_one_per_stream_kind_is_fine():
    a, b = [], []
    with pytest.raises(ValueError) as caught:
        jolvan.Query("[1]", "[*]", [jolvan.Values(into=a), jolvan.Values(into=b)])
    assert str(caught.value) == (
        'query "[*]" binds Values(into=...) more than once; each stream kind can bind at most '
        "one target per query (copy the result in Python if you need a second)")
    jolvan.Query("[1, 1]", "[*]", [jolvan.Values(into=a), jolvan.ValuesUnique(into=b)])
    assert a == [1, 1] and b == [1]


@pytest.mark.parametrize(
    "kwargs, error, fragment",
    [
        (dict(limit=-1), OverflowError, ""),
        (dict(limit="3"), TypeError, "limit"),
        (dict(max_threads=1.5), TypeError, "max_threads"),
        (dict(use_float=1), TypeError, "use_float"),
        (dict(mode=3), TypeError, "mode"),
    ],
)
def test_argument_conversion(kwargs, error, fragment):
    with pytest.raises(error) as caught:
        jolvan.Query("[1]", "[*]", "count", **kwargs)
    assert fragment in str(caught.value)


def test_count_like_arguments_take_index_objects_and_flags_take_numpy_bools():
    q = jolvan.Query("[1, 2, 3]", "[*]", "count", limit=numpy.int64(2),
                     use_float=numpy.bool_(True))
    assert q.result().count() == 2


def test_signatures_and_instances():
    assert str(inspect.signature(jolvan.Query)) == (
        "(sources, queries, accumulators=None, *, max_threads=None, mode=None, "
        "use_float=False, limit=None, progress=None, progress_interval=None)")
    assert str(inspect.signature(jolvan.Values)) == "(into=None, numeric=False)"
    assert str(inspect.signature(jolvan.Count)) == "()"
    q = jolvan.Query("[1]", "[*]", "count")
    assert str(inspect.signature(q.result)) == "(source=None, query=None)"
    for cls in (jolvan.QueryResult, jolvan.Accumulator, jolvan.NumericBuffer):
        with pytest.raises(TypeError, match=f"cannot create 'jolvan.{cls.__name__}' instances"):
            cls()
    for cls in (jolvan.Query, jolvan.QueryResult, jolvan.Accumulator):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_accumulator_reprs():
    assert repr(jolvan.Sum()) == "Sum()"
    assert repr(jolvan.CountUnique()) == "CountUnique()"
    assert repr(jolvan.Values()) == "Values(into=None, numeric=False)"
    assert repr(jolvan.ValuesUnique(into=[], numeric=True)) == "ValuesUnique(into=<dst>, numeric=True)"


# ---- Read-back --------------------------------------------------------------------------------

def test_getters_and_repr():
    q = jolvan.Query({"first": "[1]"}, {"[*]": ["count", jolvan.Sum()], "x": "exists"})
    assert q.n_sources == 1 and q.n_queries == 2
    assert q.sources == ["first"]
    assert q.queries == ["[*]", "x"]
    assert q.accumulators == [["count", "sum"], ["exists"]]
    assert q.mode in ("pipelined", "batched")
    assert repr(q) == f'Query(sources=["first"], queries=["[*]", "x"], mode=\'{q.mode}\')'
    q5 = jolvan.Query("[1]", ["a", "b", "c", "d\n", "e"], "count", mode="batched")
    assert repr(q5) == ('Query(sources=["<bytes:0>"], queries=["a", "b", "c", \u2026 +2], '
                        "mode='batched')")


def test_result_resolution():
    q = jolvan.Query('{"a": 1, "b": [1, 2]}', ["a", "b[*]", "a"], "count")
    assert q.result(query=1).count() == 2
    assert q.result(query=-2).count() == 2
    assert q.result(source="<bytes:0>", query="b[*]").count() == 2
    assert q.result() is q.result(0, 0)
    cases = [
        (dict(source=True), TypeError, "source must be an int index or a string (a source name), got bool"),
        (dict(query=1.0), TypeError, "query must be an int index or a string (a query name), got float"),
        (dict(source=-2), IndexError, "no source -2 (1 sources)"),
        (dict(source=1), IndexError, "no source 1 (1 sources)"),
        (dict(query=3), IndexError, "no query 3 (3 queries)"),
        (dict(query=2**70), IndexError, "no query 1180591620717411303424 (3 queries)"),
        (dict(query=2**64 - 1), IndexError, "no query 18446744073709551615 (3 queries)"),
        (dict(source=2**70), IndexError, "no source 1180591620717411303424 (1 sources)"),
        (dict(source=-2**70), IndexError, "no source -1180591620717411303424 (1 sources)"),
        (dict(query="a"), ValueError, 'query "a" is ambiguous (appears more than once); use an integer index'),
        (dict(source="x"), KeyError, 'no source named "x"; valid sources: ["<bytes:0>"]'),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as caught:
            q.result(**kwargs)
        text = caught.value.args[0]
        assert text == message


@pytest.mark.parametrize(
    "text, cls, start",
    [
        ('{"a": [1, 2', _errors.Incomplete,
         "source 0 ended early: input ended at byte 11: input ended with 2 containers still open"),
        ('{"a": "x', _errors.Incomplete,
         "source 0 ended early: input ended at byte 8: input ended while a string was still open"),
        ('[1, 2]]', _errors.Corrupted,
         "source 0 is malformed: malformed JSON at byte 6: closing bracket with no matching open"),
    ],
)
def test_stored_failures_raise_on_access_with_partial_results(text, cls, start):
    q = jolvan.Query(text, "a[*]", "count")
    with pytest.raises(cls) as caught:
        q.result()
    assert str(caught.value).startswith(start)
    partial = caught.value.recover()
    assert len(partial) == 1 and partial[0].is_partial
    assert partial[0].bytes_covered == caught.value.offset
    if cls is _errors.Incomplete:
        assert str(caught.value).endswith("partial results are available via .recover()")


def test_partial_results_keep_what_was_counted():
    q = jolvan.Query('{"a": [1, 2, 3, {', "a[*]", ["count", "sum"])
    with pytest.raises(_errors.Incomplete) as caught:
        q.result()
    (partial,) = caught.value.recover()
    assert partial.sum() == 6.0
    assert partial.count() == 3


# ---- Runs ---------------------------------------------------------------------------------------

def make_ndjson(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records))
    return str(path)


def test_values_into_grows_during_a_long_run(tmp_path):
    records = [{"i": i, "pad": "x" * 200} for i in range(40000)]  # about 9 MB
    path = make_ndjson(tmp_path / "big.ndjson", records)
    seen = []
    target = []

    def progress(scanned, results):
        seen.append(len(target))

    jolvan.Query(path, "i", jolvan.Values(into=target), progress=progress,
                 progress_interval=1 << 20, mode="batched")
    assert target == list(range(40000))
    assert len(seen) >= 5
    assert 0 < seen[0] < seen[-1] < 40000


def test_progress_callback_cadence_results_and_stop(tmp_path):
    path = make_ndjson(tmp_path / "p.ndjson", [{"v": 1, "pad": "y" * 100}] * 50000)
    calls = []

    def progress(scanned, results):
        calls.append((scanned, results))
        return True

    q = jolvan.Query(path, "v", "count", progress=progress, progress_interval=1 << 20,
                     mode="batched")
    assert len(calls) == 1
    scanned, results = calls[0]
    assert scanned == 1 << 20
    assert results[0].is_partial and results[0].bytes_covered == scanned
    final = q.result()
    assert not final.is_partial
    assert final.bytes_covered == 1 << 20
    assert repr(final) == f"QueryResult(count={final.count()}, exists=True, stopped at byte {1 << 20})"


def test_progress_callback_exception_propagates(tmp_path):
    path = make_ndjson(tmp_path / "p.ndjson", [{"v": 1, "pad": "y" * 100}] * 20000)

    def progress(scanned, results):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        jolvan.Query(path, "v", "count", progress=progress, progress_interval=1)


@pytest.mark.parametrize("mode, buffer", [("batched", 1 << 20), ("pipelined", 4 << 20)])
def test_limit_and_exists_settle_after_the_first_buffer(tmp_path, mode, buffer):
    path = make_ndjson(tmp_path / "ten.ndjson", [{"a": i, "pad": "z" * 100} for i in range(90000)])
    q = jolvan.Query(path, {"a": jolvan.Count(), "pad": "exists"}, limit=1, mode=mode)
    assert q.result(query="a").count() == 1
    assert q.result(query="a").bytes_covered == buffer
    assert not q.result(query="a").is_partial
    q = jolvan.Query(path, "a", "exists", mode=mode)
    assert q.result().exists() is True
    assert q.result().bytes_covered == buffer


def test_use_float_and_big_integers():
    text = '[1.5, 12345678901234567890, -9223372036854775808, 1e400, 7]'
    exact, floats = [], []
    jolvan.Query(text, "[*]", jolvan.Values(into=exact))
    jolvan.Query(text, "[*]", jolvan.Values(into=floats), use_float=True)
    assert exact == [decimal.Decimal("1.5"), 12345678901234567890, -9223372036854775808,
                     decimal.Decimal("1e400"), 7]
    assert floats == [1.5, 12345678901234567890, -9223372036854775808, float("inf"), 7]
    assert type(floats[4]) is int


def test_numeric_stream_appends_one_buffer():
    target = []
    jolvan.Query('[1, "2.5", "x", [1]]', "[*]", jolvan.Values(into=target, numeric=True))
    (buffer,) = target
    assert repr(buffer) == "NumericBuffer(len=2, skipped=2)"
    assert len(buffer) == 2 and buffer.skipped == 2
    assert numpy.frombuffer(buffer.buffer, dtype=numpy.float64).tolist() == [1.0, 2.5]


def test_more_than_64_queries_use_several_automata():
    doc = json.dumps({f"k{i}": i for i in range(70)})
    q = jolvan.Query(doc, [f"k{i}" for i in range(70)], "sum")
    assert [q.result(query=i).sum() for i in range(70)] == [float(i) for i in range(70)]


# ---- Agreement with a reference built on the json module ----------------------------------------

def reference_values(doc, path):
    """Values at `path` (a list of keys and '*'/'[*]' steps) below one document."""
    values = [doc]
    for step in path:
        nxt = []
        for v in values:
            if step == "[*]" and isinstance(v, list):
                nxt.extend(v)
            elif step == "*" and isinstance(v, dict):
                nxt.extend(v.values())
            elif isinstance(v, dict) and step in v:
                nxt.append(v[step])
        values = nxt
    return values


def canonical(v):
    return json.dumps(v, sort_keys=True)


CORPUS_QUERIES = [
    ("github_events.json", "[*].repo.name", ["[*]", "repo", "name"]),
    ("github_events.json", "[*].payload.size", ["[*]", "payload", "size"]),
    ("twitter.json", "statuses[*].user.followers_count", ["statuses", "[*]", "user", "followers_count"]),
    ("twitter.json", "statuses[*].user.screen_name", ["statuses", "[*]", "user", "screen_name"]),
    ("citm_catalog.json", "performances[*].seatCategories[*].areas[*].areaId",
     ["performances", "[*]", "seatCategories", "[*]", "areas", "[*]", "areaId"]),
    ("canada.json", "features[*].geometry.coordinates[*][*][*]",
     ["features", "[*]", "geometry", "coordinates", "[*]", "[*]", "[*]"]),
    ("numbers.json", "[*]", ["[*]"]),
]


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
@pytest.mark.parametrize("name, query, path", CORPUS_QUERIES)
def test_corpus_agrees_with_json_module(name, query, path, mode):
    file = DATA / "corpus" / name
    doc = json.loads(file.read_text(encoding="utf-8"))
    expected = reference_values(doc, path)
    values = []
    q = jolvan.Query(str(file), query,
                     ["count", "count_unique", "sum", "min", "max", jolvan.Values(into=values)],
                     use_float=True, mode=mode)
    r = q.result()
    assert r.count() == len(expected)
    assert [canonical(v) for v in values] == [canonical(v) for v in expected]
    assert r.count_unique() == len({canonical(v) for v in expected})
    numbers = [v for v in expected if isinstance(v, (int, float)) and not isinstance(v, bool)]
    assert r.sum() == pytest.approx(float(sum(numbers)))
    if numbers:
        assert r.min() == min(numbers) and r.max() == max(numbers)


def test_ndjson_corpus_agrees_with_json_module():
    file = DATA / "corpus" / "amazon_cellphones.ndjson"
    rows = [json.loads(line) for line in file.read_text(encoding="utf-8").splitlines() if line.strip()]
    width = max(len(r) for r in rows)
    queries = [f"[{i}]" for i in range(width)]
    q = jolvan.Query(str(file), queries, ["count", "types", "count_unique"])
    type_name = {type(None): "null", bool: "boolean", int: "number", float: "number",
                 str: "string", list: "array", dict: "object"}
    for i in range(width):
        present = [r[i] for r in rows if len(r) > i]
        result = q.result(query=i)
        assert result.count() == len(present)
        assert result.types() == {type_name[type(v)] for v in present}
        assert result.count_unique() == len({canonical(v) for v in present})


# ---- Generated documents ---------------------------------------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

json_scalars = st.none() | st.booleans() | st.integers(-(2**70), 2**70) | \
    st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=12)
json_values = st.recursive(
    json_scalars,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=6), children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=150, deadline=None)
@given(st.lists(json_values, max_size=6), st.booleans())
def test_generated_documents_agree_with_json_module(elements, ensure_ascii):
    text = json.dumps(elements, ensure_ascii=ensure_ascii)
    values = []
    members = []
    q = jolvan.Query(text, {"[*]": [jolvan.Values(into=values), "count", "sum"],
                            "[*].*": [jolvan.Values(into=members), "count_unique"]},
                     use_float=True)
    assert values == json.loads(text)
    assert q.result(query=0).count() == len(elements)
    expected_members = [v for e in elements if isinstance(e, dict) for v in e.values()]
    assert members == expected_members
    numbers = [float(v) for v in elements if isinstance(v, (int, float)) and not isinstance(v, bool)]
    assert q.result(query=0).sum() == pytest.approx(sum(numbers), rel=1e-9, abs=1e-9) \
        or not numbers


def test_ctrl_c_interrupts_a_single_source_scan(tmp_path, ctrl_c_ready):
    import os
    import signal
    import threading

    path = make_ndjson(tmp_path / "long.ndjson", [{"v": i, "pad": "w" * 200} for i in range(150000)])
    sent = threading.Event()
    senders = []
    calls = []

    def send():
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

    def progress(scanned, results):
        calls.append(sent.is_set())
        if not senders:
            # Sent from another thread while the scan goes on with the lock released.
            senders.append(threading.Thread(target=send))
            senders[0].start()

    with pytest.raises(KeyboardInterrupt):
        # However late the sender gets to run on a busy machine, the signal lands while a scan
        # is under way, or between two of them.
        for _ in range(1000):
            calls.clear()
            jolvan.Query(path, "v", "count", progress=progress, progress_interval=1 << 20,
                         mode="batched")
    senders[0].join()
    # Noticed at the first interval after it was sent: the interval's signal check comes before
    # its progress call, so at most one call can see the signal already sent.
    assert calls.count(True) <= 1
    assert jolvan.Query(path, "v", "count").result().count() == 150000


def test_other_threads_run_while_a_query_scans(tmp_path):
    import threading

    path = make_ndjson(tmp_path / "long.ndjson", [{"v": i, "pad": "q" * 200} for i in range(150000)])
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.0005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        before = len(ticks)
        jolvan.Query(path, "v", "count", mode="batched")
        during = len(ticks) - before
    finally:
        done.set()
        thread.join()
    assert during > 0


# ---- Keys written with escapes ------------------------------------------------------------------

@pytest.mark.parametrize(
    "document, query, expected",
    [
        # json.dumps escapes every non-ASCII character by default.
        (json.dumps({"café": 1, "cafe": 2}), "café", 1),
        (json.dumps({"日本": {"東京": 3}}), "日本.東京", 1),
        (json.dumps({"emoji \U0001F600": 4}), '"emoji \U0001F600"', 1),
        ('{"a\\/b": 2, "a/b": 3}', '"a/b"', 2),
        ('{"\\u0061": 1, "a": 2, "\\\\u0061": 3}', "a", 2),
        ('{"caf\\u00e9": {"caf\\u00E9": 5}}', "café.café", 1),
        (json.dumps([{"naïve": i} for i in range(3)]), "[*].naïve", 3),
    ],
)
def test_keys_with_escapes_match_by_name(document, query, expected):
    assert jolvan.Query(document.encode(), query, "count").result().count() == expected


def test_keys_with_escapes_match_like_the_json_module_reads_them():
    records = [{"clé": i, "Größe": {"wert": i * 2}, "plain": -i} for i in range(50)]
    data = "\n".join(json.dumps(r) for r in records).encode()  # ASCII only, keys escaped
    assert b"\\u00e9" in data
    q = jolvan.Query(data, {"clé": "sum", "Größe.wert": "sum", "plain": "sum"})
    assert q.result(query="clé").sum() == sum(r["clé"] for r in records)
    assert q.result(query="Größe.wert").sum() == sum(r["Größe"]["wert"] for r in records)
    assert q.result(query="plain").sum() == sum(r["plain"] for r in records)
    # kvitems gave decoded keys already; items now finds the same members by name.
    assert [k for k, _ in jolvan.kvitems(data, "")][:3] == ["clé", "Größe", "plain"]
    assert list(jolvan.items(data, "Größe.wert"))[:3] == [0, 2, 4]


# ---- Size of compiled queries -------------------------------------------------------------------

def test_ten_thousand_alternative_names_select_their_keys():
    names = [f"k{i}" for i in range(10_000)]
    record = {name: i for i, name in enumerate(names) if i % 3 == 0}
    record.update({"other": -1, "k10000": -2})
    query = "(" + "|".join(names) + ")"
    got = []
    jolvan.Query(json.dumps(record), query, jolvan.Values(into=got))
    assert sorted(got) == sorted(v for k, v in record.items() if k in set(names))


def test_a_query_whose_automaton_explodes_fails_with_its_text_and_the_limit():
    query = "(*|[*])*.x" + ".*" * 24
    with pytest.raises(ValueError) as raised:
        jolvan.Query(b"{}", query, "count")
    assert str(raised.value) == (
        f'failed to compile query "{query}": its automaton would need more than 1000000 states '
        "or 33554432 table entries (the compilation limit); simplify the query")
    # Among other queries, the one that is too large is named.
    with pytest.raises(ValueError, match=r'^failed to compile query "\(\*\|\[\*\]\)\*\.x'):
        jolvan.Query(b"{}", ["a", query, "b"], "count")
    with pytest.raises(ValueError, match="compilation limit"):
        list(jolvan.items(b"{}", query))
    # The same shape, shorter, compiles and works.
    doc = {"q": {"x": {"a": {"b": 7}}}}
    assert jolvan.Query(json.dumps(doc), "(*|[*])*.x.*.*", "sum").result().sum() == 7


# ---- Stopping at the very end ------------------------------------------------------------------

def stop_every_time(scanned, results):
    return True


@pytest.mark.parametrize(
    "size, interval",
    [
        (2 << 20, 2 << 20),          # the callback comes after the last full buffer
        (3 << 19, 1_200_000),        # ... after a short last buffer
    ],
)
def test_a_stop_asked_for_after_the_last_buffer_leaves_a_complete_result(tmp_path, size, interval):
    line = json.dumps({"v": 1, "pad": "p" * 80}) + "\n"  # 100 bytes
    assert len(line) == 100
    data = (line * (size // 100 + 1)).encode()[:size]
    data = data[: data.rfind(b"\n") + 1].ljust(size, b" ")
    path = tmp_path / "exact.ndjson"
    path.write_bytes(data)
    for source in (str(path), data):
        q = jolvan.Query(source, "v", "count", progress=stop_every_time,
                         progress_interval=interval, mode="batched")
        result = q.result()
        assert result.count() == data.count(b"\n")
        assert not result.is_partial
        assert result.bytes_covered is None
        assert "stopped" not in repr(result)


def test_a_stop_before_the_end_still_stops(tmp_path):
    data = (json.dumps({"v": 1, "pad": "p" * 80}) + "\n").encode() * 30_000  # 3,000,000 bytes
    path = tmp_path / "long.ndjson"
    path.write_bytes(data)
    q = jolvan.Query(str(path), "v", "count", progress=stop_every_time,
                     progress_interval=2 << 20, mode="batched")
    assert q.result().bytes_covered == 2 << 20
