"""Query over several sources, scanned in parallel on worker threads: results in source order,
failures that stay with their source, into= targets fed from every source, per-source progress
callbacks run on the calling thread, and Ctrl-C stopping every worker."""

import faulthandler
import json
import os
import pathlib
import signal
import threading
import time

import numpy
import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


def ndjson(records):
    return "".join(json.dumps(r) + "\n" for r in records)


def answers(result):
    return (result.count(), result.sum(), result.min(), result.max(), result.count_unique(),
            result.types(), result.is_partial, result.bytes_covered)


# ---- Results in source order ------------------------------------------------------------------

def test_inline_sources_give_results_in_source_order_equal_to_scanning_each_alone():
    # The first source is by far the largest, so the others finish before it.
    texts = [ndjson([{"a": i, "s": f"v{i % 7}"} for i in range(n)]) for n in (90000, 10, 3000)]
    sources = [texts[0], texts[1].encode(), bytearray(texts[2].encode())]
    queries = {"a": ["count", "sum", "min", "max", "count_unique"], "s": ["count", "types"]}
    q = jolvan.Query(sources, queries, max_threads=2, mode="batched")
    assert q.n_sources == 3
    assert q.sources == ["<bytes:0>", "<bytes:1>", "<bytes:2>"]
    for i, source in enumerate(sources):
        alone = jolvan.Query(source, queries, mode="batched")
        for query in queries:
            assert answers(q.result(i, query)) == answers(alone.result(0, query))
    assert [q.result(i, "a").count() for i in range(3)] == [90000, 10, 3000]
    assert q.result(2, "a").sum() == float(sum(range(3000)))


@pytest.mark.parametrize("mode, max_threads", [("batched", 2), ("pipelined", 4), ("batched", 0)])
def test_corpus_files_scanned_together_match_scanning_each_alone(mode, max_threads):
    paths = sorted(str(p) for p in (DATA / "corpus").iterdir())
    queries = {"(*|[*])*": ["count", "types", "sum", "min", "max"],
               "[0]": ["count", "count_unique"], "*": ["count"]}
    q = jolvan.Query(paths, queries, max_threads=max_threads, mode=mode)
    assert q.sources == paths
    assert q.mode == mode
    for i, path in enumerate(paths):
        alone = jolvan.Query(path, queries, mode=mode)
        for query in queries:
            assert answers(q.result(i, query)) == answers(alone.result(0, query)), (path, query)


# ---- Failures stay with their source ----------------------------------------------------------

def test_a_corrupt_source_among_three_fails_alone_and_keeps_its_partial_results():
    q = jolvan.Query(["[1, 2, 3]", "[10, 20]] ", "[4, 5]"], "[*]", ["count", "sum"],
                     max_threads=2)
    assert q.result(0).sum() == 6.0
    assert q.result(2).sum() == 9.0
    with pytest.raises(_errors.Corrupted) as caught:
        q.result(1)
    assert str(caught.value) == (
        "source 1 is malformed: malformed JSON at byte 8: closing bracket with no matching open"
        '\n  near: "[10, 20]] "')
    assert caught.value.offset == 8
    (partial,) = caught.value.recover()
    assert (partial.count(), partial.sum()) == (2, 30.0)
    assert partial.is_partial and partial.bytes_covered == 8


def test_truncated_and_unreadable_sources_fail_alone(tmp_path):
    broken_gzip = tmp_path / "broken.json.gz"
    broken_gzip.write_bytes(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03not deflate at all")
    q = jolvan.Query(['{"a": [1, 2', str(broken_gzip), '{"a": [3]}'], "a[*]", "count",
                     max_threads=2)
    with pytest.raises(_errors.Incomplete) as caught:
        q.result(0)
    assert str(caught.value).startswith(
        "source 0 ended early: input ended at byte 11: input ended with 2 containers still open")
    assert caught.value.recover()[0].count() == 2
    with pytest.raises(RuntimeError) as failed:
        q.result(1)
    assert str(failed.value) == "source 1 failed: error reading source #1: corrupt deflate stream"
    assert q.result(2).count() == 1


# ---- into= targets ----------------------------------------------------------------------------

def test_values_into_receive_every_source_in_order_within_each_source(tmp_path):
    n = 30000  # about 2.4 MB per file: several buffers, so batches of sources interleave
    paths = []
    for s in range(3):
        path = tmp_path / f"part{s}.ndjson"
        path.write_text(ndjson([{"a": s * 1_000_000 + i, "pad": "x" * 60} for i in range(n)]))
        paths.append(str(path))
    plain, numbers = [], []
    q = jolvan.Query(paths, {"a": [jolvan.Values(into=plain), "count"],
                             "pad": jolvan.ValuesUnique(into=numbers, numeric=True)},
                     max_threads=2, mode="batched")
    assert len(plain) == 3 * n
    for s in range(3):
        assert [v for v in plain if v // 1_000_000 == s] == [s * 1_000_000 + i for i in range(n)]
        assert q.result(s, "a").count() == n
    # Numeric targets receive one buffer per source, in source order.
    assert [repr(b) for b in numbers] == ["NumericBuffer(len=0, skipped=1)"] * 3


def test_numeric_values_into_get_one_buffer_per_source_in_source_order():
    texts = ["[1, 2.5]", '["3", "x", 4]', "[]", "[5]"]
    target = []
    jolvan.Query(texts, "[*]", jolvan.Values(into=target, numeric=True), max_threads=3)
    assert [numpy.frombuffer(b.buffer, dtype=numpy.float64).tolist() for b in target] == [
        [1.0, 2.5], [3.0, 4.0], [], [5.0]]
    assert [b.skipped for b in target] == [0, 1, 0, 0]


def test_a_failing_into_target_aborts_the_run():
    class Refusing(list):
        def extend(self, values):
            raise MemoryError("no room")

    with pytest.raises(MemoryError, match="no room"):
        jolvan.Query(["[1]", "[2]", "[3]"], "[*]", jolvan.Values(into=Refusing()), max_threads=2)


# ---- Per-source progress ----------------------------------------------------------------------

BIG = ndjson([{"v": 1, "pad": "y" * 100}] * 30000)  # about 3.6 MB


@pytest.fixture
def big_files(tmp_path):
    """Three files of BIG: files are read in buffers of the mode's size (1 MiB in batched)."""
    paths = []
    for i in range(3):
        path = tmp_path / f"big{i}.ndjson"
        path.write_text(BIG)
        paths.append(str(path))
    return paths


def test_a_source_progress_callback_that_says_stop_stops_only_its_source(big_files):
    calls = []

    def stop(scanned, results):
        calls.append((threading.get_ident(), scanned, [r.count() for r in results],
                      results[0].bytes_covered))
        return True

    first, second, third = big_files
    q = jolvan.Query([first, jolvan.Source(second, progress=stop, progress_interval=1 << 20),
                      third], "v", "count", max_threads=2, mode="batched")
    in_first_mebibyte = BIG.encode()[:1 << 20].count(b'"v": 1,')
    # The callback runs on the thread that built the Query.
    assert calls == [(threading.get_ident(), 1 << 20, [in_first_mebibyte], 1 << 20)]
    stopped = q.result(1)
    assert stopped.count() == in_first_mebibyte
    assert stopped.bytes_covered == 1 << 20 and not stopped.is_partial
    for other in (0, 2):
        assert q.result(other).count() == 30000
        assert q.result(other).bytes_covered is None


def test_an_exception_from_a_source_progress_callback_aborts_the_whole_run(big_files):
    def boom(scanned, results):
        raise LookupError("stop here")

    first, second, third = big_files
    with pytest.raises(LookupError, match="stop here"):
        jolvan.Query([first, jolvan.Source(second, progress=boom, progress_interval=1), third],
                     "v", "count", max_threads=2, mode="batched")


def test_progress_on_the_query_takes_a_single_source(big_files):
    with pytest.raises(ValueError) as caught:
        jolvan.Query(big_files[:2], "v", "count", progress=print)
    assert str(caught.value) == (
        "progress= takes a single source, got 2 \u2014 attach a callback per source with "
        "jolvan.Source(src, progress=...)")


# ---- Ctrl-C -----------------------------------------------------------------------------------

def test_ctrl_c_during_a_multi_source_run_raises_keyboard_interrupt(tmp_path, ctrl_c_ready):
    line = json.dumps({"a": 1, "pad": "q" * 200}) + "\n"
    lines_per_file = 150_000  # about 32 MB per file
    paths = []
    for i in range(4):
        path = tmp_path / f"big{i}.ndjson"
        path.write_text(line * lines_per_file)
        paths.append(str(path))
    received = []

    def interrupt_once_values_flow():
        # Values reach the list only while the run is under way.
        while not received:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    # A last source that never ends: however late the signal comes on a busy machine, the run
    # is still going, and only the interrupt can end it.
    read_end, write_end = os.pipe()
    stop_feeding = threading.Event()

    def feed_endlessly():
        rows = b'{"b": 1}\n' * 4096
        try:
            while not stop_feeding.is_set():
                os.write(write_end, rows)
        except OSError:
            pass
        finally:
            os.close(write_end)

    # Should the interrupt be lost, the endless source ends after a while: the test then fails
    # on its own ("DID NOT RAISE") and the session goes on. A deadlock still meets the hang
    # guard, which ends the test run instead of blocking it.
    give_up = threading.Timer(120, stop_feeding.set)
    faulthandler.dump_traceback_later(300, exit=True)
    feeder = threading.Thread(target=feed_endlessly, daemon=True)
    feeder.start()
    give_up.start()
    try:
        sender = threading.Thread(target=interrupt_once_values_flow, daemon=True)
        sender.start()
        with os.fdopen(read_end, "rb", buffering=0) as endless:
            with pytest.raises(KeyboardInterrupt):
                jolvan.Query(paths + [endless], "a", jolvan.Values(into=received), max_threads=2,
                             mode="batched")
            stop_feeding.set()
        sender.join()
        feeder.join()
    finally:
        give_up.cancel()
        faulthandler.cancel_dump_traceback_later()
    assert 0 < len(received) <= 4 * lines_per_file
    # Nothing is left running: the next query works normally.
    assert jolvan.Query(["[1]", "[2]"], "[*]", "sum").result(1).sum() == 2.0
