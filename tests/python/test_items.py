"""items() and kvitems(): setup checks in order, delivered shapes and order, limits, stop,
results, failures raised after the values before them, reading a buffer at a time, the thread
binding, and agreement with the json module on real documents."""

import decimal
import gc
import inspect
import io
import json
import os
import pathlib
import signal
import threading

import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = DATA / "corpus"

MIB = 1_048_576
BUFFER = {"batched": MIB, "pipelined": 4 * MIB}

ITEMS_SIGNATURE = ("(source, queries, *, with_index=False, limit=None, accumulators=None, "
                   "mode=None, use_float=False)")
MODE_MESSAGE = "unknown mode \"Auto\"; expected 'auto', 'pipelined', or 'batched'"


@pytest.fixture(scope="module")
def records_file(tmp_path_factory):
    """NDJSON records of exactly 64 bytes, so that 1 MiB and 4 MiB buffers end between records:
    record i is {"x": i, "y": -i, ...padding}. 90,000 records: six 1 MiB buffers, two 4 MiB."""
    path = tmp_path_factory.mktemp("items") / "records.ndjson"
    with open(path, "w", encoding="ascii") as out:
        for i in range(90_000):
            head = f'{{"x": {i}, "y": {-i}, "p": "'
            line = head + "." * (64 - len(head) - 3) + '"}\n'
            assert len(line) == 64
            out.write(line)
    return path


def records_per_buffer(mode):
    return BUFFER[mode] // 64


# ---- Setup checks, in the order they are made -------------------------------------------------

def two_files(tmp_path):
    names = []
    for name in ("a.json", "b.json"):
        (tmp_path / name).write_text('{"x": 1}')
        names.append(str(tmp_path / name))
    return names


@pytest.mark.parametrize("function", [jolvan.items, jolvan.kvitems])
@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("[1]", "a"), dict(limit=0), ValueError,
         "limit must be at least 1 (omit it for no limit)"),
        (([], "a"), dict(limit=0), ValueError,
         "limit must be at least 1 (omit it for no limit)"),
        (([], "a"), {}, ValueError, "items() requires a source"),
        (("FILES", "a"), {}, ValueError,
         "items() takes a single source, got 2 (use Query for multiple)"),
        ((jolvan.Source("[1]", name="n"), "a"), {}, ValueError,
         "Source(name=...) labels Query results; items() does not use source names"),
        ((jolvan.Source("[1]", progress=print), "a"), {}, ValueError,
         "Source(progress=...) is only supported by Query; items() has no progress callbacks"),
        (("[1]", "a"), dict(mode="Auto"), ValueError, MODE_MESSAGE),
        (("[1]", ["a", 3]), {}, ValueError, "queries must be strings"),
        (("[1]", ("a",)), {}, ValueError,
         "queries must be a string, a list of strings, or a dict"),
        (("[1]", []), {}, ValueError, "items() requires at least one query"),
        (("[1]", "a"), dict(accumulators=3), ValueError,
         'accumulators must be Accumulator objects (Count(), Sum(), ...) or bare-name strings '
         '("count", "sum", ...)'),
        (("[1]", "a"), dict(accumulators="keyed_values"), ValueError,
         'unknown accumulator "keyed_values"; expected one of: count, count_unique, '
         'value_counts, exists, min, max, sum, mean, product, mode, types, values, '
         'values_unique (or an Accumulator object such as Values(into=...))'),
        (("[1]", "a"), dict(limit="2"), TypeError,
         "argument 'limit': 'str' object cannot be interpreted as an integer"),
        (("[1]", "a"), dict(with_index=1), TypeError, "argument 'with_index' must be bool, not int"),
        (("[1]", "a"), dict(limit=-1), OverflowError, None),
        (("[1]", "a"), dict(bogus=1), TypeError, None),
    ],
)
def test_setup_errors(function, args, kwargs, error, message, tmp_path):
    if args[0] == "FILES":
        args = (two_files(tmp_path),) + args[1:]
    with pytest.raises(error) as raised:
        function(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "source, queries, kwargs, items_message, kvitems_message",
    [
        # items() checks the source and the mode before its queries ...
        ([], [], {}, "items() requires a source", "items() requires at least one query"),
        ("[1]", 5, dict(mode="Auto"), MODE_MESSAGE,
         "queries must be a string, a list of strings, or a dict"),
        # ... and both check the limit before the source.
        ([], "a", dict(limit=0), "limit must be at least 1 (omit it for no limit)",
         "limit must be at least 1 (omit it for no limit)"),
        # kvitems() reads its queries before the limit.
        ("[1]", [1], dict(limit=0), "limit must be at least 1 (omit it for no limit)",
         "queries must be strings"),
    ],
)
def test_kvitems_reads_its_queries_before_every_other_check(source, queries, kwargs,
                                                            items_message, kvitems_message):
    with pytest.raises(ValueError) as raised:
        jolvan.items(source, queries, **kwargs)
    assert str(raised.value) == items_message
    with pytest.raises(ValueError) as raised:
        jolvan.kvitems(source, queries, **kwargs)
    assert str(raised.value) == kvitems_message


def compile_message(query):
    with pytest.raises(ValueError) as raised:
        jolvan.Query("[1]", query, "count")
    return str(raised.value)


@pytest.mark.parametrize("query, rewritten", [("a[", "(a[).*"), ("x.(", "(x.().*")])
def test_compile_errors_show_the_text_compiled(query, rewritten):
    with pytest.raises(ValueError) as raised:
        jolvan.items("[1]", ["ok", query])
    assert str(raised.value) == compile_message(query)
    assert str(raised.value).startswith(f'failed to compile query "{query}": ')

    with pytest.raises(ValueError) as raised:
        jolvan.kvitems("[1]", ["ok", query])
    assert str(raised.value) == compile_message(rewritten)
    assert str(raised.value).startswith(f'failed to compile query "{rewritten}": ')


def test_a_failed_setup_leaves_no_file_open(records_file):
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(ValueError):
            jolvan.items(str(records_file), ["a["])
    assert len(os.listdir("/proc/self/fd")) == before


def test_items_cannot_be_created_directly():
    with pytest.raises(TypeError) as raised:
        jolvan.Items()
    assert str(raised.value) == "cannot create 'jolvan.Items' instances"


def test_text_signatures():
    assert str(inspect.signature(jolvan.items)) == ITEMS_SIGNATURE
    assert str(inspect.signature(jolvan.kvitems)) == ITEMS_SIGNATURE
    assert jolvan.Items.stop.__text_signature__ == "($self, query_idx)"
    assert jolvan.Items.results.__text_signature__ == "($self)"


# ---- What comes out ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "function, source, queries, kwargs, expected",
    [
        (jolvan.items, '{"a": [1, [2, 3], 4]}', "a[*]", {}, [1, [2, 3], 4]),
        (jolvan.items, '{"a": [1, [2, 3], 4]}', "a", {}, [[1, [2, 3], 4]]),
        (jolvan.items, b'{"a": {"b": 1}}', ["a", "a.b"], dict(with_index=True),
         [(0, {"b": 1}), (1, 1)]),
        (jolvan.items, '{"x": [1, 2], "y": [3]}', ["x[*]", "y[*]", "x[0]"],
         dict(with_index=True), [(0, 1), (0, 2), (1, 3), (2, 1)]),
        (jolvan.items, "[1, 2, 3, 4]", "[*]", dict(limit=2), [1, 2]),
        (jolvan.items, "[1.5, 1e2, 10]", "[*]", {},
         [decimal.Decimal("1.5"), decimal.Decimal("1e2"), 10]),
        (jolvan.items, "[1.5, 1e2, 10]", "[*]", dict(use_float=True), [1.5, 100.0, 10]),
        (jolvan.items, '[null, true, "s\\u00e9"]', "[*]", {}, [None, True, "sé"]),
        (jolvan.items, '{"a": 1}\n{"a": 2}\n', "a", {}, [1, 2]),
        (jolvan.items, "[]", "a", {}, []),
        (jolvan.kvitems, '{"a": {"k": 1, "m": [2]}}', "a", {}, [("k", 1), ("m", [2])]),
        (jolvan.kvitems, '{"a": [1, {"k": 2}]}', "a", {}, []),
        (jolvan.kvitems, '{"x": 1, "y": {"z": 2}}', "", {}, [("x", 1), ("y", {"z": 2})]),
        (jolvan.kvitems, "[1, 2]", "", {}, []),
        (jolvan.kvitems, '[{"x": 1}, 2, {"y": [3]}]', "[*]", dict(with_index=True),
         [(0, "x", 1), (0, "y", [3])]),
        (jolvan.kvitems, '{"a": {"k": 1}, "b": {"k": 2}}', ["b", "a"], dict(with_index=True),
         [(0, "k", 2), (1, "k", 1)]),
        (jolvan.kvitems, '{"a\\u0041": 1, "": 2}', "", {}, [("aA", 1), ("", 2)]),
        (jolvan.kvitems, '{"a": {"k": 1, "m": 2, "n": 3}}', "a", dict(limit=2),
         [("k", 1), ("m", 2)]),
    ],
)
def test_examples(function, source, queries, kwargs, expected):
    values = list(function(source, queries, **kwargs))
    assert values == expected
    assert [type(v) for v in values] == [type(v) for v in expected]


def test_repr_and_n_queries():
    it = jolvan.items("[1, 2]", ["[0]", "[1]"])
    assert repr(it) == "Items(2 queries, active)"
    assert it.n_queries == 2
    assert iter(it) is it
    assert list(it) == [1, 2]
    assert repr(it) == "Items(2 queries, exhausted)"
    kv = jolvan.kvitems("{}", "")
    assert repr(kv) == "KvItems(1 query, active)"
    assert list(kv) == []
    assert repr(kv) == "KvItems(1 query, exhausted)"


def test_stop_checks_its_index():
    it = jolvan.items("[1]", ["a", "b"])
    with pytest.raises(IndexError) as raised:
        it.stop(5)
    assert str(raised.value) == "no query 5; this iterator multiplexes 2 queries"
    with pytest.raises(TypeError):
        it.stop("0")
    with pytest.raises(TypeError):
        it.stop(None)
    with pytest.raises(OverflowError):
        it.stop(-1)
    assert it.stop(1) is None
    assert list(it) == []
    assert it.stop(0) is None  # exhausted: nothing to do


def test_stop_keeps_what_is_queued_and_drops_what_completes_later(records_file):
    per_buffer = records_per_buffer("batched")
    it = jolvan.items(str(records_file), ["x", "y"], with_index=True, mode="batched")
    assert next(it) == (0, 0)
    it.stop(0)
    rest = list(it)
    # The first buffer's values were queued before the stop; later buffers bring only y.
    expected = [(0, i) for i in range(1, per_buffer)] + [(1, -i) for i in range(90_000)]
    assert rest == expected


def test_stopping_every_query_ends_the_scan_at_the_next_buffer(records_file):
    it = jolvan.items(str(records_file), ["x", "y"], mode="batched")
    next(it)
    it.stop(0)
    it.stop(1)
    remaining = list(it)
    assert len(remaining) == 2 * records_per_buffer("batched") - 1
    [x, y] = it.results()
    assert x.bytes_covered == MIB and not x.is_partial
    assert y.count() == records_per_buffer("batched")


# ---- Order across buffers ---------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_values_are_grouped_by_query_within_each_buffer(records_file, mode):
    per_buffer = records_per_buffer(mode)
    values = list(jolvan.items(str(records_file), ["x", "y"], with_index=True, mode=mode))
    expected = []
    for first in range(0, 90_000, per_buffer):
        last = min(first + per_buffer, 90_000)
        expected += [(0, i) for i in range(first, last)]
        expected += [(1, -i) for i in range(first, last)]
    assert values == expected


# ---- Limits, results() and how far the source is read -----------------------------------------

@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_limit_reads_no_further_than_the_buffer_of_the_last_value(records_file, mode):
    it = jolvan.items(str(records_file), "x", limit=2, mode=mode)
    assert list(it) == [0, 1]
    assert repr(it) == "Items(1 query, exhausted)"
    [result] = it.results()
    assert result.count() == 2
    assert result.bytes_covered == BUFFER[mode]
    assert not result.is_partial


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_results_ends_an_active_scan_and_queued_values_still_come(records_file, mode):
    per_buffer = records_per_buffer(mode)
    it = jolvan.items(str(records_file), "x", mode=mode, accumulators=["count", jolvan.Max()])
    assert [next(it) for _ in range(3)] == [0, 1, 2]
    [result] = it.results()
    assert not result.is_partial
    assert result.bytes_covered == BUFFER[mode]
    assert result.count() == per_buffer
    assert result.max() == per_buffer - 1
    assert repr(it) == "Items(1 query, exhausted)"
    assert list(it) == list(range(3, per_buffer))
    with pytest.raises(StopIteration):
        next(it)
    # The snapshot is kept and may be read again.
    assert repr(it.results()) == repr([result])


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_results_before_any_value_is_a_stop_not_a_partial_result(records_file, mode):
    it = jolvan.items(str(records_file), "x", mode=mode, accumulators=["count"])
    [result] = it.results()
    assert not result.is_partial
    assert result.bytes_covered == 0
    assert result.count() == 0
    assert repr(result) == "QueryResult(count=0, exists=False, stopped at byte 0)"
    assert list(it) == []


def test_results_after_the_end_cover_the_whole_input():
    it = jolvan.items("[1, 2, 3]", "[*]", accumulators=[jolvan.Sum(), "values", "count"])
    assert list(it) == [1, 2, 3]
    [result] = it.results()
    assert (result.count(), result.sum(), result.bytes_covered, result.is_partial) == (
        3, 6.0, None, False)
    # A fresh list of fresh results each time.
    assert it.results() is not it.results()


def test_into_targets_of_given_accumulators_are_not_used():
    target = []
    unique_target = []
    it = jolvan.items("[1, 1, 2]", "[*]", accumulators=[
        jolvan.Values(into=target), jolvan.ValuesUnique(into=unique_target)])
    assert list(it) == [1, 1, 2]
    assert target == [] and unique_target == []
    assert it.results()[0].count() == 3


class CountingReader(io.BytesIO):
    """A caller's file object that counts the read() calls made on it."""

    def __init__(self, data):
        super().__init__(data)
        self.reads = 0

    def read(self, size=-1):
        self.reads += 1
        return super().read(size)


def test_a_caller_that_stops_early_pays_for_one_buffer(records_file):
    source = CountingReader(records_file.read_bytes())
    it = jolvan.items(source, "x", mode="batched")
    assert next(it) == 0
    assert source.reads == 1
    assert source.tell() == MIB
    del it
    gc.collect()
    assert source.reads == 1
    assert not source.closed, "a caller's file object is never closed"


def test_dropping_an_active_iterator_closes_the_file_it_opened(records_file):
    before = set(os.listdir("/proc/self/fd"))
    it = jolvan.items(str(records_file), "x")
    next(it)
    assert len(set(os.listdir("/proc/self/fd")) - before) >= 1
    del it
    gc.collect()
    assert set(os.listdir("/proc/self/fd")) == before


def test_results_closes_the_file_of_an_active_scan(records_file):
    before = set(os.listdir("/proc/self/fd"))
    it = jolvan.items(str(records_file), "x")
    next(it)
    it.results()
    assert set(os.listdir("/proc/self/fd")) == before


# ---- Failures -------------------------------------------------------------------------------

def test_truncated_input_raises_incomplete_after_the_values_before_it():
    it = jolvan.items("[1, 2, [3", "[*]")
    assert next(it) == 1
    assert next(it) == 2
    with pytest.raises(_errors.Incomplete) as raised:
        next(it)
    assert str(raised.value) == (
        'input ended at byte 9: input ended with 2 containers still open\n  near: ""\n'
        "  partial results are available via .recover()")
    assert raised.value.offset == 9
    [partial] = raised.value.recover()
    assert (partial.count(), partial.is_partial, partial.bytes_covered) == (2, True, 9)
    assert repr(it) == "Items(1 query, exhausted)"
    with pytest.raises(StopIteration):
        next(it)
    assert repr(it.results()) == repr([partial])


def test_values_completed_at_the_end_come_before_the_failure():
    # The number 3 is only known to be complete at the end of the input.
    it = jolvan.items('{"a": [1, 2, 3', "a[*]")
    values = []
    with pytest.raises(_errors.Incomplete):
        for value in it:
            values.append(value)
    assert values == [1, 2, 3]


def test_corrupt_input_raises_corrupted_after_the_values_before_it():
    it = jolvan.kvitems('{"a": {"k": 1, "m": 2}}} {"a": {"z": 3}}', "a")
    assert next(it) == ("k", 1)
    assert next(it) == ("m", 2)
    with pytest.raises(_errors.Corrupted) as raised:
        next(it)
    assert raised.value.offset == 23
    assert str(raised.value).startswith("malformed JSON at byte 23: ")
    assert str(raised.value).endswith('\n  near: "{\\"a\\": {\\"k\\": 1, \\"m\\": 2}}} {\\"a\\": {\\"z\\": 3}}"')
    assert raised.value.recover()[0].count() == 2
    assert list(it) == []


class FailingReader:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def read(self, size=-1):
        self.calls += 1
        if self.calls == 1:
            return b"[1, "
        raise self.error


def test_a_failing_read_raises_runtime_error_from_next():
    it = jolvan.items(FailingReader(OSError("disk on fire")), "[*]", mode="batched")
    assert next(it) == 1
    with pytest.raises(RuntimeError) as raised:
        next(it)
    assert str(raised.value).startswith("error reading source #0: ")
    assert "disk on fire" in str(raised.value)
    assert list(it) == []


def test_an_interrupt_inside_read_propagates_as_it_is():
    interrupt = KeyboardInterrupt("stop reading")
    it = jolvan.items(FailingReader(interrupt), "[*]", mode="batched")
    assert next(it) == 1
    with pytest.raises(KeyboardInterrupt) as raised:
        next(it)
    assert raised.value is interrupt


# ---- Interpreter lock, signals and threads ----------------------------------------------------

@pytest.fixture(scope="module")
def many_numbers():
    count = 3_000_000
    return count, ("[" + ",".join(map(str, range(count))) + "]").encode()


def test_the_lock_is_released_while_scanning(many_numbers):
    count, data = many_numbers
    source = io.BytesIO(data)
    seen_mid_scan = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            position = source.tell()
            if 0 < position < len(data):
                seen_mid_scan.append(position)
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        # list() takes values in C without returning to the interpreter loop, so the watcher
        # can only run while a step has released the lock.
        values = list(jolvan.items(source, "[*]", mode="batched"))
    finally:
        done.set()
        watcher.join()
    assert values == list(range(count))
    assert seen_mid_scan


def test_an_interrupt_between_steps_leaves_the_iterator_usable(many_numbers):
    count, data = many_numbers
    source = io.BytesIO(data)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGUSR1, interrupt)
    main = threading.main_thread().ident
    sender = threading.Thread(
        target=lambda: (wait_for_reading(source), signal.pthread_kill(main, signal.SIGUSR1)))
    it = jolvan.items(source, "[*]", mode="batched")
    try:
        sender.start()
        taken = []
        with pytest.raises(KeyboardInterrupt):
            # Takes values in C, checking for signals only inside next().
            taken.extend(it)
    finally:
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
    assert repr(it) == "Items(1 query, active)"
    first = next(it)
    assert 0 < first < count
    assert list(it) == list(range(first + 1, count))


def wait_for_reading(source):
    while source.tell() == 0:
        pass


def test_an_iterator_is_bound_to_its_thread():
    it = jolvan.items("[1, 2]", "[*]")
    attempts = {
        "next": lambda: next(it),
        "iter": lambda: iter(it),
        "repr": lambda: repr(it),
        "stop": lambda: it.stop(0),
        "results": lambda: it.results(),
        "n_queries": lambda: it.n_queries,
    }
    outcomes = {}

    def run():
        for name, attempt in attempts.items():
            try:
                attempt()
                outcomes[name] = None
            except BaseException as error:  # the internal error is not an Exception
                outcomes[name] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    for name, error in outcomes.items():
        assert isinstance(error, _errors.InternalError), name
        assert not isinstance(error, Exception), name
        assert str(error) == "Items is unsendable, but sent to another thread", name
    # Nothing was done: the owner thread still gets every value.
    assert repr(it) == "Items(1 query, active)"
    assert list(it) == [1, 2]


# ---- Agreement with the json module on real documents -----------------------------------------

def load(name, **options):
    with open(CORPUS / name, encoding="utf-8") as f:
        return json.load(f, **options)


def load_lines(name, **options):
    with open(CORPUS / name, encoding="utf-8") as f:
        return [json.loads(line, **options) for line in f if line.strip()]


CORPUS_CASES = [
    ("twitter.json", jolvan.items, "statuses[*].user.screen_name",
     lambda d: [s["user"]["screen_name"] for s in d["statuses"]]),
    ("twitter.json", jolvan.items, "statuses[*].entities",
     lambda d: [s["entities"] for s in d["statuses"]]),
    ("twitter.json", jolvan.kvitems, "search_metadata",
     lambda d: list(d["search_metadata"].items())),
    ("citm_catalog.json", jolvan.kvitems, "events", lambda d: list(d["events"].items())),
    ("citm_catalog.json", jolvan.kvitems, "", lambda d: list(d.items())),
    ("citm_catalog.json", jolvan.items, "performances[*].prices[*].amount",
     lambda d: [p["amount"] for perf in d["performances"] for p in perf["prices"]]),
    ("github_events.json", jolvan.items, "[*].repo.name", lambda d: [e["repo"]["name"] for e in d]),
    ("github_events.json", jolvan.kvitems, "[*].payload",
     lambda d: [kv for e in d for kv in e["payload"].items()]),
    ("canada.json", jolvan.items, "features[*].geometry.coordinates[*][*]",
     lambda d: [p for f in d["features"] for ring in f["geometry"]["coordinates"] for p in ring]),
    ("numbers.json", jolvan.items, "[*]", lambda d: d),
    ("amazon_cellphones.ndjson", jolvan.items, "[1]", lambda lines: [r[1] for r in lines]),
]


@pytest.mark.parametrize("name, function, query, extract", CORPUS_CASES,
                         ids=[f"{c[0]}:{c[1].__name__}:{c[2]}" for c in CORPUS_CASES])
@pytest.mark.parametrize("use_float", [False, True])
def test_corpus_matches_the_json_module(name, function, query, extract, use_float):
    options = {} if use_float else dict(parse_float=decimal.Decimal)
    document = load_lines(name, **options) if name.endswith(".ndjson") else load(name, **options)
    expected = extract(document)
    assert expected, "the case should select something"
    values = list(function(str(CORPUS / name), query, use_float=use_float, mode="batched"))
    assert values == expected


def test_two_queries_with_index_on_a_one_buffer_document():
    document = load("twitter.json")
    values = list(jolvan.items(str(CORPUS / "twitter.json"),
                               ["statuses[*].id", "statuses[*].user.id"],
                               with_index=True, mode="batched"))
    assert values == ([(0, s["id"]) for s in document["statuses"]]
                      + [(1, s["user"]["id"]) for s in document["statuses"]])


# ---- Skipped containers that span many blocks ---------------------------------------------------

def skipped_value(rng, depth=0):
    """A nested value that the query never enters: brackets in runs (so that one block may hold
    as many closes as the open depth without closing the skipped container), brackets inside
    strings, escaped quotes, and long strings that leave whole blocks without a bracket."""
    roll = rng.random()
    if depth > 6 or roll < 0.2:
        return rng.choice(["]}", "[{", "a\"]", "\\\\]", "x" * rng.randrange(200), 7, None])
    if roll < 0.6:
        return [skipped_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{n}]": skipped_value(rng, depth + 1) for n in range(rng.randrange(4))}


@pytest.mark.parametrize("mode", ["batched", "pipelined"])
def test_skipped_containers_spanning_blocks_and_buffers_match_the_json_module(tmp_path, mode):
    import random

    rng = random.Random(1801)
    elements = []
    size = 0
    while size < 9 * MIB:
        # Deep runs of brackets such as [[[[...]]]] end in one block with many closes at once.
        deep = rng.randrange(40)
        element = {"skip": skipped_value(rng), "run": json.loads("[" * deep + "]" * deep or "0"),
                   "k": len(elements), "tail": [skipped_value(rng)]}
        elements.append(element)
        size += len(json.dumps(element)) + 2
    path = tmp_path / "skips.json"
    path.write_text("[" + ",\n".join(json.dumps(e) for e in elements) + "]", encoding="utf-8")
    assert list(jolvan.items(str(path), "[*].k", mode=mode)) == list(range(len(elements)))
    assert (list(jolvan.items(str(path), "[*].tail[0]", mode=mode))
            == [e["tail"][0] for e in elements])
