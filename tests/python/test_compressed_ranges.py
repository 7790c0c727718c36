"""A gzip or zstd source scanned in parallel ranges (mode "auto", two threads or more): one thread
decodes, the workers scan the decoded ranges, and the answers, errors, partial results and
progress are those of a serial scan (max_threads=1), checked on real gzip and zstd data made by
Python's gzip module and the zstandard package. JOLVAN_RANGE_BYTES makes ranges tiny."""

import faulthandler
import gzip
import json
import math
import os
import pathlib
import random
import signal
import threading
import time
import ctypes

import pytest
import zstandard

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = sorted((DATA / "corpus").iterdir())

EVERY = ["count", "count_unique", "value_counts", "min", "max", "sum", "mean", "product", "mode",
         "types"]
QUERIES = {"x": EVERY, "name": EVERY, "tags[*]": EVERY, "*": ["count", "types"]}
CODECS = {"gzip": (".gz", gzip.compress), "zstd": (".zst", zstandard.compress)}
# Streams that end with a check of what they decode to: gzip's CRC and size, zstd's checksum.
CHECKED = {"gzip": gzip.compress,
           "zstd": lambda data: zstandard.ZstdCompressor(write_checksum=True).compress(data)}


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def value_counts(result):
    try:
        counts = result.value_counts()
    except TypeError:
        return "unhashable"
    return None if counts is None else list(counts.items())


def same_nan(value):
    """NaN in a form that equals itself."""
    return "nan" if isinstance(value, float) and math.isnan(value) else value


def answers(result):
    return tuple(map(same_nan, (
        result.count(), result.count_unique(), value_counts(result), result.min(), result.max(),
        result.sum(), result.mean(), result.product(), result.mode(), result.types(),
        result.agg_skipped(), result.is_partial, result.bytes_covered)))


def every_answer(query):
    return {text: answers(query.result(0, text)) for text in query.queries}


def records(count, seed=0):
    """NDJSON with order-dependent float sums, repeats, escapes, and records spread over lines
    that open a value (a cut there is wrong)."""
    out = []
    for i in range(count):
        x = [0.1, 1e17, -3, 2.5e-3, 7, 123.456][(i * 7 + seed) % 6]
        name = ["a", "b", "\u00e9", 'q"q', "[{\n"][(i * 3 + seed) % 5]
        if i % 9 == 4:
            out.append('{"x":\n[%s,\n%s],\n"name":\n{"v": 1}}\n'
                       % (json.dumps(x), json.dumps(name)))
        else:
            out.append(json.dumps({"x": x, "name": name, "tags": [name, x]}) + "\n")
    return "".join(out).encode()


def write(tmp_path, codec, data, name="data"):
    suffix, compress = CODECS[codec]
    path = tmp_path / (name + suffix)
    path.write_bytes(compress(data))
    return path


def run_one(source, queries, threads):
    """The answers, or the error, of a run."""
    try:
        query = jolvan.Query(source, queries, max_threads=threads)
        return ("ok", query.mode, every_answer(query))
    except (_errors.Incomplete, _errors.Corrupted) as error:
        return (type(error), str(error), error.offset, [answers(r) for r in error.recover()])
    except Exception as error:  # a decoding error, or a value garbage decoded into
        return (type(error), str(error))


def run_both(source_of, queries):
    """The outcomes of a serial run and a split run of the same source."""
    return {threads: run_one(source_of(), queries, threads) for threads in (1, 2)}


@pytest.mark.parametrize("codec", CODECS)
def test_a_split_run_is_batched_and_gives_the_serial_answers(tiny_ranges, tmp_path, codec):
    data = records(400)
    path = write(tmp_path, codec, data)
    outcomes = run_both(lambda: str(path), QUERIES)
    assert outcomes[2][1] == "batched"
    assert outcomes[2][2] == outcomes[1][2]
    inline = run_both(lambda: jolvan.Source(path.read_bytes(), compression=codec), QUERIES)
    assert inline[2][2] == outcomes[1][2]
    # The json module agrees on the records and their float sum, to the last bit.
    decoder, text, docs, at = json.JSONDecoder(), data.decode(), [], 0
    while text[at:].strip():
        while text[at] in " \n":
            at += 1
        doc, at = decoder.raw_decode(text, at)
        docs.append(doc)
    xs = [float(d["x"]) for d in docs if not isinstance(d["x"], list)]
    assert outcomes[2][2]["x"][0] == len(docs) == 400
    total = 0.0
    for x in xs:
        total += x
    assert outcomes[2][2]["x"][5] == total


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_compressed_corpus_files_give_the_same_answers_split_or_not(tiny_ranges, tmp_path, codec,
                                                                     path):
    compressed = write(tmp_path, codec, path.read_bytes(), path.stem)
    queries = {"[*]": EVERY, "*": EVERY, "[*][5]": EVERY, "[*].actor.login": EVERY,
               "features[*].geometry.type": ["count", "value_counts"]}
    outcomes = run_both(lambda: str(compressed), queries)
    assert outcomes[2][2] == outcomes[1][2]


@pytest.mark.parametrize("codec", CODECS)
def test_gzip_members_and_zstd_frames_are_one_stream(tiny_ranges, tmp_path, codec):
    data = records(600, seed=4)
    compress = CODECS[codec][1]
    parts = [data[:1000], data[1000:1001], data[1001:20000], data[20000:]]
    path = tmp_path / ("parts" + CODECS[codec][0])
    path.write_bytes(b"".join(compress(part) for part in parts))
    outcomes = run_both(lambda: str(path), QUERIES)
    assert outcomes[2][1] == "batched"
    assert outcomes[2][2] == outcomes[1][2]
    whole = jolvan.Query(data, QUERIES, max_threads=1)
    assert outcomes[2][2] == every_answer(whole)


def test_values_into_lists_keep_input_order(tiny_ranges, tmp_path):
    data = records(500, seed=2)
    path = write(tmp_path, "gzip", data)
    targets = {threads: ([], [], []) for threads in (1, 2)}
    for threads, (values, unique, numbers) in targets.items():
        jolvan.Query(str(path), {"name": [jolvan.Values(into=values),
                                          jolvan.ValuesUnique(into=unique)],
                                 "x": [jolvan.Values(into=numbers, numeric=True)]},
                     max_threads=threads)
    assert targets[2][0] == targets[1][0] and len(targets[2][0]) > 400
    assert targets[2][1] == targets[1][1]
    assert targets[2][2][0].buffer == targets[1][2][0].buffer


def corrupt(compressed, at):
    damaged = bytearray(compressed)
    for i in range(at, at + 8):
        damaged[i] ^= 0x5A
    return bytes(damaged)


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("damage", ["truncated", "corrupted", "bad checksum", "bad json"])
def test_errors_carry_the_serial_offset_message_and_partial_results(tiny_ranges, tmp_path, codec,
                                                                     damage):
    # Random numbers, so that the compressed stream has many blocks and a cut one decodes some.
    rng = random.Random(3)
    data = records(300, seed=3) + "".join(
        json.dumps({"x": rng.random(), "name": rng.choice("abc"), "tags": [rng.randrange(99)]})
        + "\n" for _ in range(20000)).encode()
    compress = CODECS[codec][1]
    if damage == "bad json":
        cut = data.index(b"\n", len(data) // 2) + 1
        compressed = compress(data[:cut] + b'{"x": @}\n' + data[cut:])
    elif damage == "truncated":
        compressed = compress(data)
        compressed = compressed[: len(compressed) * 2 // 3]
    elif damage == "corrupted":
        compressed = compress(data)
        compressed = corrupt(compressed, len(compressed) // 2)
    else:  # the stream decodes whole, and then its check fails
        compressed = CHECKED[codec](data)
        compressed = compressed[:-4] + bytes(b ^ 0xFF for b in compressed[-4:])
    path = tmp_path / ("damaged" + CODECS[codec][0])
    path.write_bytes(compressed)
    for source_of in (lambda: str(path), lambda: jolvan.Source(compressed, compression=codec)):
        delivered = {1: [], 2: []}
        outcomes = {}
        for threads in (1, 2):
            queries = dict(QUERIES, x=EVERY + [jolvan.Values(into=delivered[threads])])
            outcomes[threads] = run_one(source_of(), queries, threads)
        assert outcomes[1][0] != "ok", outcomes[1]
        assert outcomes[2] == outcomes[1]
        if damage != "corrupted":  # where garbage decodes, a value may fail to convert instead
            # Every value before the damage reached its list, and none after it.
            assert delivered[2] == delivered[1] and len(delivered[1]) > 100


def test_an_empty_stream_and_a_small_one(tiny_ranges, tmp_path):
    for data in (b"", b'{"x": 1}\n', b'{"x": 1}'):
        path = write(tmp_path, "gzip", data, "small")
        outcomes = run_both(lambda: str(path), QUERIES)
        assert outcomes[2][2] == outcomes[1][2]


def test_pretty_printed_documents_are_not_harmed_by_wrong_cuts(tiny_ranges, tmp_path):
    docs = [{"id": i, "tags": ["t%d" % (i % 4)], "nested": {"v": i / 3}} for i in range(300)]
    queries = {"[*].id": EVERY, "id": EVERY, "**.v": ["sum", "count"], "[*].tags[*]": EVERY}
    for text in (json.dumps(docs, indent=0), "\n".join(json.dumps(d, indent=1) for d in docs)):
        path = write(tmp_path, "zstd", text.encode(), "pretty")
        outcomes = run_both(lambda: str(path), queries)
        assert outcomes[2][2] == outcomes[1][2]


def test_limit_and_exists_are_not_split(tiny_ranges, tmp_path):
    path = write(tmp_path, "gzip", records(300))
    assert jolvan.Query(str(path), "x", "count", max_threads=2, limit=5).result().count() == 5
    stopped = jolvan.Query(str(path), "x", "exists", max_threads=2)
    assert stopped.mode != "batched" or stopped.result().bytes_covered is not None
    assert stopped.result().exists()


def test_progress_counts_decoded_bytes_grows_and_can_stop(tiny_ranges, tmp_path):
    data = "".join(json.dumps({"a": i, "pad": "p" * 40}) + "\n" for i in range(3000)).encode()
    path = write(tmp_path, "gzip", data, "lines")
    seen = []

    def progress(scanned, results):
        seen.append((scanned, results[0].count()))

    src = jolvan.Source(str(path), progress=progress, progress_interval=10_000)
    q = jolvan.Query(src, "a", ["count", "sum"], max_threads=2)
    assert q.mode == "batched"
    assert q.result().count() == 3000
    assert len(seen) > 5
    assert [s[0] for s in seen] == sorted(s[0] for s in seen)
    assert [s[1] for s in seen] == sorted(s[1] for s in seen)
    # Decoded bytes: the records before each report end at a line break there.
    for scanned, count in seen:
        assert data[:scanned].count(b"\n") == count
    assert seen[-1][0] > len(path.read_bytes())

    calls = []

    def stop_at_third(scanned, results):
        calls.append(scanned)
        return len(calls) == 3

    src = jolvan.Source(str(path), progress=stop_at_third, progress_interval=10_000)
    result = jolvan.Query(src, "a", "count", max_threads=2).result()
    assert result.bytes_covered == calls[2]
    assert result.count() == data[: calls[2]].count(b"\n")


def test_ctrl_c_stops_a_split_compressed_run(tmp_path, monkeypatch, ctrl_c_ready):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", str(1 << 20))
    line = json.dumps({"a": [i + 0.5 for i in range(16)], "pad": "q" * 60}) + "\n"
    lines = 200_000
    path = tmp_path / "big.ndjson.gz"
    path.write_bytes(gzip.compress((line * lines).encode(), compresslevel=1))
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
