"""group_by(), describe() and table() over one gzip or zstd file or byte string, with the mode
left to the run and two threads or more: one thread decodes, workers scan the ranges it cuts,
and the answers are the serial run's (one thread, and mode="batched") — rows and their order,
column types, groups in first-seen order, aggregates to the last bit, the profile, every error
with its offset — checked on real streams made by Python's gzip module and the zstandard
package, and against references computed with the json module. JOLVAN_RANGE_BYTES makes ranges
tiny, so that small inputs split into many ranges, with cuts inside multi-line records."""

import contextlib
import ctypes
import faulthandler
import gzip
import json
import math
import os
import random
import signal
import sys
import threading
import time

import pytest
import zstandard

import jolvan

# Streams that end with a check of what they decode to: gzip's CRC and size, zstd's checksum.
CODECS = {"gzip": (".gz", gzip.compress),
          "zstd": (".zst", zstandard.ZstdCompressor(write_checksum=True).compress)}
AGG = {"n": "count", "size": ("sum", "size"), "low": ("min", "size"), "high": ("max", "size"),
       "avg": ("mean", "size"), "actors": ("count_unique", "actor"),
       "first": ("first", "actor"), "last": ("last", "actor")}
COLUMNS = {"type": "type", "size": "size", "actor": "actor", "tag": "tags[0]"}


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


@contextlib.contextmanager
def one_thread():
    """A thread budget of one: the calling thread may run on a single processor."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def as_list(column):
    if hasattr(column, "tolist"):
        column = column.tolist()
    return [None if isinstance(x, float) and math.isnan(x) else x for x in column]


def table_rows(table):
    return repr(table), {name: as_list(column) for name, column in table.to_dict().items()}


CALLS = {
    "group_by": lambda source, **kw: table_rows(jolvan.group_by(source, "", "type", AGG, **kw)),
    "describe": lambda source, **kw: (lambda d: (str(d), d.paths(), d.max_depth,
                                                 d.bytes_scanned))(jolvan.describe(source, **kw)),
    "table": lambda source, **kw: table_rows(jolvan.table(source, "", COLUMNS, **kw)),
}


def outcome(call, source, **kwargs):
    """The answer, or the error: its type, text and offset, and whatever it recovers."""
    try:
        return "ok", CALLS[call](source, **kwargs)
    except Exception as error:  # a decoding error, a malformed value, garbage decoded
        recovered = error.recover() if hasattr(error, "recover") else None
        return type(error), str(error), getattr(error, "offset", None), repr(recovered)


def three_runs(call, source_of, **kwargs):
    """The split run, the serial run on one thread, and the run that is never split."""
    split = outcome(call, source_of(), **kwargs)
    with one_thread():
        serial = outcome(call, source_of(), **kwargs)
    batched = outcome(call, source_of(), mode="batched", **kwargs)
    return split, serial, batched


def events(count, seed=0):
    """Missing and null keys, 1 and 1.0 as one key, floats whose sum depends on the order,
    integer sums past 2^63, and records spread over lines that open a value."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"actor": "a%d" % rng.randrange(40)}
        key = rng.choice(["push", "fork", None, 1, 1.0, "watch", "missing"])
        if key != "missing":
            record["type"] = key
        # Integers are multiples of 2^40, so that their exact sums convert to float exactly.
        record["size"] = rng.choice([0.1, 1e16, -3.3e-5, rng.randrange(1000) << 40, 2**62, None])
        if rng.random() < 0.3:
            record["tags"] = ["t%d" % rng.randrange(4) for _ in range(1 + rng.randrange(2))]
        lines.append(json.dumps(record, indent=1 if i % 13 == 5 else None))
    return ("\n".join(lines) + "\n").encode()


def docs_of(data):
    decoder, text, docs, at = json.JSONDecoder(), data.decode(), [], 0
    while text[at:].strip():
        while text[at] in " \n":
            at += 1
        doc, at = decoder.raw_decode(text, at)
        docs.append(doc)
    return docs


def group_reference(docs):
    """group_by's rows, folded in input order with the json module."""
    groups = {}
    for doc in docs:
        state = groups.setdefault(doc.get("type"), {
            "n": 0, "ints": 0, "floats": 0.0, "seen": False, "low": None, "high": None,
            "sum": 0.0, "count": 0, "actors": set(), "first": None, "last": None})
        state["n"] += 1
        size = doc.get("size")
        if size is not None:
            state["seen"] = True
            # Integer sums are exact; floats are added in input order beside them.
            if isinstance(size, int) and -2**63 <= size < 2**63:
                state["ints"] += size
            else:
                state["floats"] += float(size)
            x = float(size)
            state["low"] = x if state["low"] is None or x < state["low"] else state["low"]
            state["high"] = x if state["high"] is None or x > state["high"] else state["high"]
            state["sum"] += x
            state["count"] += 1
        state["actors"].add(doc["actor"])
        state["first"] = state["first"] or doc["actor"]
        state["last"] = doc["actor"]
    return [[key, s["n"], float(s["ints"]) + s["floats"] if s["seen"] else None, s["low"],
             s["high"], s["sum"] / s["count"] if s["count"] else None, len(s["actors"]),
             s["first"], s["last"]] for key, s in groups.items()]


def sources(path, compressed, codec):
    return {"file": lambda: str(path),
            "bytes": lambda: jolvan.Source(compressed, compression=codec)}


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("call", CALLS)
def test_split_runs_give_the_serial_answers(tiny_ranges, tmp_path, codec, call):
    data = events(600)
    suffix, compress = CODECS[codec]
    compressed = compress(data)
    path = tmp_path / ("events.ndjson" + suffix)
    path.write_bytes(compressed)
    for name, source_of in sources(path, compressed, codec).items():
        split, serial, batched = three_runs(call, source_of)
        assert split[0] == "ok", (name, split)
        assert split == serial == batched, name


@pytest.mark.parametrize("codec", CODECS)
def test_answers_agree_with_the_json_module(tiny_ranges, tmp_path, codec):
    data = events(500, seed=1)
    suffix, compress = CODECS[codec]
    path = tmp_path / ("events.ndjson" + suffix)
    path.write_bytes(compress(data))
    docs = docs_of(data)

    table = jolvan.table(str(path), "", COLUMNS).to_dict()
    assert as_list(table["actor"]) == [d["actor"] for d in docs]
    assert as_list(table["tag"]) == [d["tags"][0] if "tags" in d else None for d in docs]

    grouped = jolvan.group_by(str(path), "", "type", AGG).to_dict()
    rows = [list(row) for row in zip(*(as_list(column) for column in grouped.values()))]
    assert rows == group_reference(docs)

    profile = jolvan.describe(str(path))
    assert profile.paths()["$"]["count"] == len(docs)
    assert profile.bytes_scanned == len(data)


@pytest.mark.parametrize("codec", CODECS)
def test_gzip_members_and_zstd_frames_are_one_stream(tiny_ranges, tmp_path, codec):
    data = events(700, seed=2)
    suffix, compress = CODECS[codec]
    parts = [data[:1000], data[1000:1001], data[1001:30000], data[30000:]]
    path = tmp_path / ("parts" + suffix)
    path.write_bytes(b"".join(compress(part) for part in parts))
    for call in CALLS:
        split, serial, batched = three_runs(call, lambda: str(path))
        assert split[0] == "ok"
        assert split == serial == batched
        # The same answers as the plain text's.
        plain = outcome(call, data)
        if call == "describe":
            assert split[1][:2] == plain[1][:2]
        else:
            assert split == plain


def damaged_streams(codec):
    """A stream cut short, one with bytes changed in the middle, one whose check fails at the
    end, and one whose JSON is malformed halfway."""
    rng = random.Random(5)
    data = events(300, seed=3) + "".join(
        json.dumps({"type": rng.choice("abc"), "size": rng.random(), "actor": "x"}) + "\n"
        for _ in range(15000)).encode()
    compress = CODECS[codec][1]
    whole = compress(data)
    changed = bytearray(whole)
    for i in range(len(whole) // 2, len(whole) // 2 + 8):
        changed[i] ^= 0x5A
    cut = data.index(b"\n", len(data) // 2) + 1
    return {
        "truncated": whole[: len(whole) * 2 // 3],
        "truncated early": whole[: 200 + rng.randrange(len(whole) // 4)],
        "corrupted": bytes(changed),
        "bad checksum": whole[:-4] + bytes(b ^ 0xFF for b in whole[-4:]),
        "bad json": compress(data[:cut] + b'{"type": @}\n' + data[cut:]),
    }


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("call", CALLS)
def test_damaged_streams_give_the_serial_error(tiny_ranges, tmp_path, codec, call):
    for damage, compressed in damaged_streams(codec).items():
        path = tmp_path / ("damaged" + CODECS[codec][0])
        path.write_bytes(compressed)
        for name, source_of in sources(path, compressed, codec).items():
            split, serial, batched = three_runs(call, source_of)
            assert serial[0] != "ok", (damage, name, serial)
            assert split == serial == batched, (damage, name)


def test_the_serial_run_answers_where_the_ranges_cannot(tiny_ranges, tmp_path):
    data = events(400, seed=4)
    late = data + b'{"type": "push", "size": "big"}\n'
    # A key that matches twice in one late row: an error under on_multi="error" only.
    at = data.rindex(b'"type": "push"')
    multi = data[:at] + b'"type": "fork", ' + data[at:]
    for codec, (suffix, compress) in CODECS.items():
        cases = [
            # A string under sum in the last range: a Shape error only the serial run places.
            ("group_by", late, {}),
            # The group limit, passed only once the ranges are merged.
            ("group_by", data, {"max_groups": 3}),
            ("group_by", data, {"max_groups": 5}),
            ("group_by", multi, {"on_multi": "error"}),
            ("group_by", multi, {"on_multi": "last"}),
            ("table", multi, {}),
        ]
        for call, text, kwargs in cases:
            compressed = compress(text)
            path = tmp_path / ("fallback" + suffix)
            path.write_bytes(compressed)
            for name, source_of in sources(path, compressed, codec).items():
                split, serial, batched = three_runs(call, source_of, **kwargs)
                assert split == serial == batched, (codec, name, kwargs)


def test_file_likes_limits_and_small_streams_stay_serial(tiny_ranges, tmp_path):
    data = events(300, seed=6)
    compressed = gzip.compress(data)
    path = tmp_path / "events.ndjson.gz"
    path.write_bytes(compressed)
    with open(path, "rb") as handle:
        from_file_like = outcome("table", jolvan.Source(handle, compression="gzip"))
    assert from_file_like == outcome("table", str(path))
    assert jolvan.table(str(path), "", COLUMNS, limit=7).n_rows == 7
    for call, kwargs in (("table", {"limit": 7}), ("describe", {"limit_bytes": 100})):
        split, serial, batched = three_runs(call, lambda: str(path), **kwargs)
        assert split == serial == batched
    for small in (b"", b'{"type": 1}\n', b'{"type": 1}'):
        small_path = tmp_path / "small.gz"
        small_path.write_bytes(gzip.compress(small))
        for call in CALLS:
            split, serial, batched = three_runs(call, lambda: str(small_path))
            assert split == serial == batched, (small, call)


def test_a_split_run_decodes_on_one_thread_and_scans_on_others(monkeypatch, tmp_path):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs three processors")
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "65536")
    data = events(60000, seed=7)
    path = tmp_path / "many.ndjson.zst"
    path.write_bytes(CODECS["zstd"][1](data))
    base = len(os.listdir("/proc/self/task"))
    most, done = [base], threading.Event()

    def watch():
        while not done.is_set():
            most[0] = max(most[0], len(os.listdir("/proc/self/task")))

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        split = outcome("group_by", str(path))
    finally:
        done.set()
        watcher.join()
    # The watcher, the decoding thread and at least two workers.
    assert most[0] >= base + 4
    with one_thread():
        assert split == outcome("group_by", str(path))


@pytest.mark.parametrize("call", CALLS)
def test_ctrl_c_stops_a_split_run_and_every_thread(tmp_path, monkeypatch, garbage_collector_off,
                                                   call):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "65536")
    path = tmp_path / "big.ndjson.gz"
    path.write_bytes(gzip.compress(events(100_000, seed=8), compresslevel=1))
    base = len(os.listdir("/proc/self/task"))
    # usleep called through PyDLL keeps the GIL while it sleeps: the run's next check for
    # signals comes after the signal was sent.
    sleep_holding_the_gil = ctypes.PyDLL(None).usleep
    state = {"in_call": False, "sent": False}
    calling = threading.Event()

    def interrupt_inside_the_call():
        # With a long switch interval this thread only runs again once the main thread lets
        # the lock go: inside the call, that is once the run has started.
        calling.wait()
        if state["in_call"]:
            state["sent"] = True
            os.kill(os.getpid(), signal.SIGINT)
            sleep_holding_the_gil(100_000)

    interval = sys.getswitchinterval()
    faulthandler.dump_traceback_later(300, exit=True)
    try:
        sys.setswitchinterval(100)
        sender = threading.Thread(target=interrupt_inside_the_call, daemon=True)
        sender.start()
        interrupted = False
        try:
            state["in_call"] = True
            calling.set()
            CALLS[call](str(path))
        except KeyboardInterrupt:
            interrupted = True
        finally:
            state["in_call"] = False
        sender.join()
    finally:
        sys.setswitchinterval(interval)
        faulthandler.cancel_dump_traceback_later()
    assert state["sent"] and interrupted
    # The decoding thread and every worker are gone (the fault handler's watchdog thread may
    # take a moment to end); the next run answers as the serial one.
    for _ in range(200):
        if len(os.listdir("/proc/self/task")) == base:
            break
        time.sleep(0.01)
    assert len(os.listdir("/proc/self/task")) == base
    split = outcome(call, str(path))
    with one_thread():
        assert split == outcome(call, str(path))
