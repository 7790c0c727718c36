"""One source scanned in parallel byte ranges (mode "auto", two threads or more, a large plain
file or bytes of NDJSON): the answers are those of a serial scan, checked against Python's json
module and against max_threads=1. JOLVAN_RANGE_BYTES makes ranges tiny, so that small files
split into many ranges, with cuts inside multi-line records that must be rescanned."""

import ctypes
import faulthandler
import functools
import json
import os
import pathlib
import signal
import threading
import time

import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = sorted((DATA / "corpus").iterdir())

EVERY = ["count", "count_unique", "value_counts", "min", "max", "sum", "mean", "product", "mode",
         "types"]


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def value_counts(result):
    """The value counts in their order; matched arrays and objects (unhashable keys) are shown
    through the modes, which list them too."""
    try:
        counts = result.value_counts()
    except TypeError:
        return "unhashable"
    return None if counts is None else list(counts.items())


def answers(result):
    return (result.count(), result.count_unique(), value_counts(result), result.min(), result.max(),
            result.sum(), result.mean(), result.product(), result.mode(), result.types(),
            result.agg_skipped(), result.is_partial, result.bytes_covered)


def every_answer(query):
    return {text: answers(query.result(0, text)) for text in query.queries}


def records(count, seed=0):
    """NDJSON records with floats whose sum depends on order, repeats, escapes, and some records
    spread over lines that open a value (a cut there is wrong)."""
    out = []
    for i in range(count):
        x = [0.1, 1e17, -3, 2.5e-3, 7, 123.456][(i * 7 + seed) % 6]
        name = ["a", "b", "\u00e9", 'q"q', "[{\n"][(i * 3 + seed) % 5]
        if i % 9 == 4:
            out.append('{"x":\n[%s,\n%s],\n"name":\n{"v": 1}}\n' % (json.dumps(x), json.dumps(name)))
        else:
            out.append(json.dumps({"x": x, "name": name, "tags": [name, x]}) + "\n")
    return "".join(out)


QUERIES = {"x": EVERY, "name": EVERY, "tags[*]": EVERY, "x[*]": EVERY, "*": ["count", "types"]}


def test_a_split_run_reports_batched_and_gives_the_serial_answers(tiny_ranges, tmp_path):
    path = tmp_path / "records.ndjson"
    path.write_text(records(400))
    serial = jolvan.Query(str(path), QUERIES, max_threads=1)
    split = jolvan.Query(str(path), QUERIES, max_threads=2)
    assert split.mode == "batched"
    assert every_answer(split) == every_answer(serial)
    inline = jolvan.Query(path.read_bytes(), QUERIES, max_threads=2)
    assert every_answer(inline) == every_answer(serial)


def documents(text):
    """The top-level values of `text`, by the json module."""
    decoder = json.JSONDecoder()
    docs, at = [], 0
    while True:
        while at < len(text) and text[at] in " \r\n":
            at += 1
        if at == len(text):
            return docs
        doc, at = decoder.raw_decode(text, at)
        docs.append(doc)


def test_answers_match_the_json_module(tiny_ranges):
    text = records(300, seed=1)
    docs = documents(text)
    xs = [d["x"] for d in docs if not isinstance(d["x"], list)]
    names = [d["name"] for d in docs if isinstance(d["name"], str)]
    q = jolvan.Query(text.encode(), QUERIES, max_threads=2)
    assert q.mode == "batched"
    x = q.result(0, "x")
    assert x.count() == len(docs)
    # Sums fold in input order, to the last bit.
    assert x.sum() == functools.reduce(lambda total, v: total + v, map(float, xs), 0.0)
    assert (x.min(), x.max()) == (min(xs), max(xs))
    # Value counts and modes list values in order of first appearance; the records spread over
    # lines hold an object under "name", which comes last here.
    first_seen = {}
    for name in names:
        first_seen[name] = first_seen.get(name, 0) + 1
    counts = q.result(0, "name").value_counts
    with pytest.raises(TypeError):
        counts()  # an object is an unhashable key
    strings_only = jolvan.Query(text.encode(), {"tags[0]": "value_counts"}, max_threads=2)
    # tags[0] repeats "name" in every record whose name is a string.
    assert list(strings_only.result().value_counts().items()) == list(first_seen.items())


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_corpus_files_give_the_same_answers_split_or_not(tiny_ranges, path):
    queries = {"[*]": EVERY, "*": EVERY, "[*][5]": EVERY, "[*].actor.login": EVERY,
               "features[*].geometry.type": ["count", "value_counts"]}
    serial = jolvan.Query(str(path), queries, max_threads=1)
    split = jolvan.Query(str(path), queries, max_threads=2)
    assert every_answer(split) == every_answer(serial)


def test_lines_of_arrays_match_the_json_module(tiny_ranges):
    path = DATA / "corpus" / "amazon_cellphones.ndjson"
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line]
    received = []
    q = jolvan.Query(str(path), {"[1]": ["count", "value_counts", jolvan.Values(into=received)]},
                     max_threads=2)
    assert q.mode == "batched"
    assert received == [row[1] for row in rows]
    counts = {}
    for row in rows:
        counts[row[1]] = counts.get(row[1], 0) + 1
    assert list(q.result(0, "[1]").value_counts().items()) == list(counts.items())


def test_into_lists_and_unique_values_keep_input_order(tiny_ranges):
    text = records(500, seed=2)
    targets = {threads: ([], [], []) for threads in (1, 2)}
    for threads, (values, unique, numbers) in targets.items():
        jolvan.Query(text, {"name": [jolvan.Values(into=values), jolvan.ValuesUnique(into=unique)],
                            "x": [jolvan.Values(into=numbers, numeric=True)]},
                     max_threads=threads)
    assert targets[2][0] == targets[1][0] and len(targets[2][0]) > 400
    first_occurrences = []
    for value in targets[1][0]:
        if value not in first_occurrences:
            first_occurrences.append(value)
    assert targets[2][1] == targets[1][1] == first_occurrences
    assert targets[2][2][0].buffer == targets[1][2][0].buffer


@pytest.mark.parametrize("damage", ["truncate", "bracket", "garbage"])
def test_errors_carry_the_serial_offset_message_and_partial_results(tiny_ranges, damage):
    text = records(300, seed=3)
    middle = len(text) // 2
    if damage == "truncate":
        text = text[: middle + 17]
    elif damage == "bracket":
        text = text[:middle] + "]" + text[middle:]
    else:
        cut = text.index("\n", middle) + 1
        text = text[:cut] + '{"x": @}\n' + text[cut:]
    raised = {}
    for threads in (1, 2):
        with pytest.raises((_errors.Incomplete, _errors.Corrupted)) as caught:
            jolvan.Query(text, QUERIES, max_threads=threads).result()
        error = caught.value
        raised[threads] = (type(error), str(error), error.offset,
                           [answers(r) for r in error.recover()])
    assert raised[2] == raised[1]


def test_pretty_printed_and_array_documents_are_not_harmed_by_wrong_cuts(tiny_ranges):
    docs = [{"id": i, "tags": ["t%d" % (i % 4)], "nested": {"v": i / 3}} for i in range(200)]
    for text in (json.dumps(docs, indent=0), "\n".join(json.dumps(d, indent=1) for d in docs)):
        queries = {"[*].id": EVERY, "id": EVERY, "**.v": ["sum", "count"], "[*].tags[*]": EVERY,
                   "tags[0]": ["value_counts", "mode"]}
        assert every_answer(jolvan.Query(text, queries, max_threads=2)) == \
            every_answer(jolvan.Query(text, queries, max_threads=1))


def test_limit_exists_and_explicit_modes_are_not_split(tiny_ranges):
    text = records(300)
    assert jolvan.Query(text, "x", "count", max_threads=2, limit=5).result().count() == 5
    stopped = jolvan.Query(text, "x", "exists", max_threads=2).result()
    assert stopped.exists() and stopped.bytes_covered is not None
    assert jolvan.Query(text, "x", "count", max_threads=2, mode="pipelined").mode == "pipelined"


def test_progress_grows_with_the_merged_prefix_and_can_stop(tiny_ranges, tmp_path):
    path = tmp_path / "lines.ndjson"
    path.write_text("".join(json.dumps({"a": i, "pad": "p" * 40}) + "\n" for i in range(3000)))
    seen = []

    def progress(scanned, results):
        seen.append((scanned, results[0].count(), results[0].is_partial))

    src = jolvan.Source(str(path), progress=progress, progress_interval=10_000)
    q = jolvan.Query(src, "a", ["count", "sum"], max_threads=2)
    assert q.mode == "batched"
    assert q.result().count() == 3000
    assert len(seen) > 5
    assert [s[0] for s in seen] == sorted(s[0] for s in seen)
    assert [s[1] for s in seen] == sorted(s[1] for s in seen)
    assert all(partial for _, _, partial in seen)

    calls = []

    def stop_at_third(scanned, results):
        calls.append(scanned)
        return len(calls) == 3

    src = jolvan.Source(str(path), progress=stop_at_third, progress_interval=10_000)
    result = jolvan.Query(src, "a", "count", max_threads=2).result()
    assert result.bytes_covered == calls[2]
    assert result.count() == path.read_bytes()[: calls[2]].count(b"\n")


def test_ctrl_c_stops_a_split_run(tmp_path, monkeypatch, ctrl_c_ready):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", str(1 << 20))
    path = tmp_path / "big.ndjson"
    # Lists of floats make handing the values to Python slow enough for the sender to interrupt
    # a run in the middle, on any machine.
    line = json.dumps({"a": [i + 0.5 for i in range(16)], "pad": "q" * 60}) + "\n"
    lines = 200_000
    path.write_text(line * lines)  # about 40 MB
    received = []
    # usleep called through PyDLL keeps the GIL while it sleeps: the run cannot deliver values
    # meanwhile, so its next delivery comes after a signal-check period and must see the signal.
    sleep_holding_the_gil = ctypes.PyDLL(None).usleep

    def interrupt_once_values_flow():
        while not received:
            time.sleep(0.0005)
        os.kill(os.getpid(), signal.SIGINT)
        sleep_holding_the_gil(200_000)

    faulthandler.dump_traceback_later(300, exit=True)
    try:
        sender = threading.Thread(target=interrupt_once_values_flow, daemon=True)
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            jolvan.Query(str(path), "a", jolvan.Values(into=received), max_threads=2)
        sender.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert 0 < len(received) < lines
    assert jolvan.Query(str(path), "a", "count", max_threads=2).result().count() == lines


def array_of(docs):
    """One top-level array with an element per line, the way record dumps are written."""
    return "[\n" + ",\n".join(json.dumps(d) for d in docs) + "\n]\n"


ARRAY_DOCS = [{"id": i, "name": ["a", "\u00e9", 'q"q', "[{\n"][i % 4], "x": [0.1, 1e17, -3][i % 3],
               "tags": ["t%d" % (i % 5), i], "nested": {"v": i / 7, "deep": [{"v": i}]}}
              for i in range(400)]


def test_one_big_array_is_split_between_elements_and_matches_the_json_module(tiny_ranges):
    text = array_of(ARRAY_DOCS)
    names, tags = [], []
    q = jolvan.Query(text, {"[*].name": [jolvan.Values(into=names), "value_counts"],
                            "[*].x": ["sum", "min", "max"], "[*].tags[*]": [jolvan.Values(into=tags)],
                            "(*|[*])*.v": ["count", "sum"]}, max_threads=2)
    assert names == [d["name"] for d in ARRAY_DOCS]
    assert tags == [t for d in ARRAY_DOCS for t in d["tags"]]
    first_seen = {}
    for name in names:
        first_seen[name] = first_seen.get(name, 0) + 1
    assert list(q.result(0, "[*].name").value_counts().items()) == list(first_seen.items())
    x = q.result(0, "[*].x")
    xs = [d["x"] for d in ARRAY_DOCS]
    assert x.sum() == functools.reduce(lambda total, v: total + v, map(float, xs), 0.0)
    assert (x.min(), x.max()) == (min(xs), max(xs))
    vs = [d["nested"]["v"] for d in ARRAY_DOCS] + [d["nested"]["deep"][0]["v"] for d in ARRAY_DOCS]
    assert q.result(0, "(*|[*])*.v").count() == len(vs)


@pytest.mark.parametrize("queries", [
    {"[*].id": EVERY, "[*].tags[*]": EVERY},
    {"[*].id": EVERY, "[3].id": EVERY, "[2:7].name": EVERY},  # element indices count
    {"": ["count", "types"], "[*].id": ["sum"]},                # the array itself
    {"id": EVERY},                                              # nothing inside the array
])
def test_array_answers_are_the_serial_ones_whatever_the_queries(tiny_ranges, queries):
    text = array_of(ARRAY_DOCS) + '{"id": 5}\n[{"id": 6}]\n'  # values after the array too
    assert every_answer(jolvan.Query(text, queries, max_threads=2)) == \
        every_answer(jolvan.Query(text, queries, max_threads=1))


@pytest.mark.parametrize("damage", ["truncate", "bracket", "garbage", "brace"])
def test_array_errors_carry_the_serial_offset_message_and_partial_results(tiny_ranges, damage):
    text = array_of(ARRAY_DOCS)
    cut = text.index("\n", len(text) // 2) + 1
    text = {"truncate": text[: cut + 17], "bracket": text[:cut] + "]" + text[cut:],
            "garbage": text[:cut] + '{"id": @},\n' + text[cut:],
            "brace": text[:cut] + "}" + text[cut:]}[damage]
    raised = {}
    for threads in (1, 2):
        with pytest.raises((_errors.Incomplete, _errors.Corrupted)) as caught:
            jolvan.Query(text, {"[*].id": EVERY, "[*].name": EVERY}, max_threads=threads).result()
        error = caught.value
        raised[threads] = (type(error), str(error), error.offset,
                           [answers(r) for r in error.recover()])
    assert raised[2] == raised[1]
