"""Faults injected from outside: file-like sources whose read() fails at each successive call,
documents truncated at every byte, outputs on a full disk, files cut short while they are read,
and Ctrl-C delivered while long runs go on (in child processes)."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import jolvan
from jolvan import _errors

DOCS = [
    {"id": 1, "tags": ["x", "y"], "n": {"v": 1.5}},
    {"id": 2, "tags": [], "n": {"v": -3}, "s": "caf\u00e9 \"q\" \\"},
    {"id": 3, "tags": ["z"], "n": None},
]
TEXT = "".join(json.dumps(d, ensure_ascii=False) + "\n" for d in DOCS).encode()
COLUMNS = {"id": "id", "v": "n.v"}


def complete_documents(data):
    """The documents of `data` by the json module, or None when it is not a whole NDJSON text."""
    try:
        text = data.decode()
        return [json.loads(line) for line in text.split("\n") if line.strip()]
    except (UnicodeDecodeError, ValueError):
        return None


def whole_documents_in(data):
    """The documents that lie whole in a prefix of TEXT (its complete lines)."""
    return [json.loads(line) for line in data.split(b"\n")[:-1] if line.strip()]


def as_list(column):
    return column.tolist() if hasattr(column, "tolist") else list(column)


def member_values(docs):
    return [v for d in docs for v in d.values()]


def ndjson_lines_of(docs):
    return [json.dumps(d, ensure_ascii=False).encode() for d in docs]


# Every entry point as a function of the source, returning what it produced and keeping what it
# yielded before a failure in `partial` (values, lines or table rows).

def run_query(src, partial, tmp):
    result = jolvan.Query(src, "*", ["count", "count_unique"]).result()
    return result.count()


def run_items(src, partial, tmp):
    for value in jolvan.items(src, "*"):
        partial.append(value)
    return list(partial)


def run_kvitems(src, partial, tmp):
    for _key, value in jolvan.kvitems(src, ""):
        partial.append(value)
    return list(partial)


def run_table(src, partial, tmp):
    return as_list(jolvan.table(src, "", COLUMNS).to_dict()["id"])


def run_group_by(src, partial, tmp):
    return as_list(jolvan.group_by(src, "", "id", {"n": "count"}).to_dict()["id"])


def run_describe(src, partial, tmp):
    return len(jolvan.describe(src))


def run_ndjson_lines(src, partial, tmp):
    for line in jolvan.ndjson_lines(src, ""):
        partial.append(line)
    return list(partial)


def run_write_ndjson(src, partial, tmp):
    path = tmp / "out.ndjson"
    try:
        return jolvan.write_ndjson(src, str(path), "")
    finally:
        if path.exists():
            partial.extend(path.read_bytes().split(b"\n")[:-1])


def run_table_batches(src, partial, tmp):
    for chunk in jolvan.table_batches(src, "", COLUMNS, batch_rows=1):
        partial.extend(as_list(chunk.to_dict()["id"]))
    return list(partial)


def run_write_parquet(src, partial, tmp):
    return jolvan.write_parquet(src, str(tmp / "out.parquet"), "", COLUMNS)


def run_write_csv(src, partial, tmp):
    return jolvan.write_csv(src, str(tmp / "out.csv"), "", COLUMNS)


ENTRY_POINTS = {
    "Query": run_query, "items": run_items, "kvitems": run_kvitems, "table": run_table,
    "group_by": run_group_by, "describe": run_describe, "ndjson_lines": run_ndjson_lines,
    "write_ndjson": run_write_ndjson, "table_batches": run_table_batches,
    "write_parquet": run_write_parquet, "write_csv": run_write_csv,
}


def expected_output(name, docs):
    """What the entry point returns for the complete documents `docs`."""
    return {
        "Query": len(member_values(docs)),
        "items": member_values(docs),
        "kvitems": member_values(docs),
        "table": [d["id"] for d in docs],
        "group_by": [d["id"] for d in docs],
        "ndjson_lines": ndjson_lines_of(docs),
        "write_ndjson": len(docs),
        "table_batches": [d["id"] for d in docs],
        "write_parquet": len(docs),
        "write_csv": len(docs),
    }.get(name)


def check_partial(name, partial, prefix_docs, all_docs):
    """What was handed out before a failure: a prefix of the full output that holds at least
    everything of the documents that were read whole."""
    full = {"items": member_values(all_docs), "kvitems": member_values(all_docs),
            "ndjson_lines": ndjson_lines_of(all_docs), "write_ndjson": ndjson_lines_of(all_docs),
            "table_batches": [d["id"] for d in all_docs]}.get(name)
    if full is None:
        assert partial == []
        return
    assert partial == full[:len(partial)]
    if name in ("items", "kvitems"):
        assert partial[:len(member_values(prefix_docs))] == member_values(prefix_docs)
    if name in ("ndjson_lines", "write_ndjson"):
        # A row is a line once it is whole, and every whole row is kept.
        assert partial == ndjson_lines_of(prefix_docs)


# ---- Documents truncated at every byte --------------------------------------------------------

@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_every_truncation_gives_the_documented_error_and_keeps_partial_results(name, tmp_path):
    run = ENTRY_POINTS[name]
    for cut in range(len(TEXT) + 1):
        prefix = TEXT[:cut]
        docs = complete_documents(prefix)
        partial = []
        if docs is not None:
            produced = run(prefix, partial, tmp_path)
            if name != "describe":
                assert produced == expected_output(name, docs), cut
            continue
        with pytest.raises(_errors.Incomplete) as raised:
            run(prefix, partial, tmp_path)
        error = raised.value
        assert error.offset == cut, (name, cut)
        assert str(error).startswith(f"input ended at byte {cut}: ") or \
            str(error).startswith(f"source 0 ended early: input ended at byte {cut}: "), str(error)
        whole = whole_documents_in(prefix)
        check_partial(name, partial, whole, DOCS)
        if name in ("Query", "items", "kvitems"):
            # The partial tallies cover the documents read whole, and stop at the failure.
            (result,) = error.recover()
            assert result.bytes_covered == cut
            assert len(member_values(whole)) <= result.count() <= len(member_values(DOCS))


def test_truncated_query_partial_count_matches_the_values_items_handed_out():
    for cut in range(len(TEXT)):
        prefix = TEXT[:cut]
        if complete_documents(prefix) is not None:
            continue
        values = []
        with pytest.raises(_errors.Incomplete):
            for value in jolvan.items(prefix, "*"):
                values.append(value)
        with pytest.raises(_errors.Incomplete) as raised:
            jolvan.Query(prefix, "*", "count").result()
        assert raised.value.recover()[0].count() == len(values), cut


# ---- read() failing at each successive call -----------------------------------------------------

class FailingReader:
    """Hands out `chunk` bytes per read() and raises `error` at call number `fail_at`."""

    def __init__(self, data, fail_at, error, chunk=16):
        self.data, self.fail_at, self.error, self.chunk = data, fail_at, error, chunk
        self.position = 0
        self.calls = 0

    def read(self, size=-1):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        piece = self.data[self.position:self.position + self.chunk]
        self.position += len(piece)
        return piece


READS_NEEDED = -(-len(TEXT) // 16) + 1  # the last one returns b"" (end of input)


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_a_read_failing_at_each_call_is_a_source_read_error_after_the_values_before_it(
        name, tmp_path):
    run = ENTRY_POINTS[name]
    for fail_at in range(1, READS_NEEDED + 2):
        source = FailingReader(TEXT, fail_at, OSError("disk gone"))
        partial = []
        if fail_at > READS_NEEDED:
            run(source, partial, tmp_path)
            continue
        with pytest.raises(RuntimeError) as raised:
            run(source, partial, tmp_path)
        message = str(raised.value)
        assert message.endswith("error reading source #0: OSError: disk gone"), message
        read_before = TEXT[:16 * (fail_at - 1)]
        check_partial(name, partial, whole_documents_in(read_before), DOCS)
        assert source.calls == fail_at  # nothing is read after the failure


@pytest.mark.parametrize("name", ENTRY_POINTS)
@pytest.mark.parametrize("error", [KeyboardInterrupt("stop"), SystemExit(4)])
def test_an_interrupt_raised_by_read_passes_through_unchanged(name, error, tmp_path):
    for fail_at in (1, 3):
        with pytest.raises(type(error)) as raised:
            ENTRY_POINTS[name](FailingReader(TEXT, fail_at, error), [], tmp_path)
        assert raised.value is error


def test_a_multi_source_query_keeps_the_other_sources_when_one_read_fails():
    q = jolvan.Query([TEXT, FailingReader(TEXT, 2, OSError("gone")), TEXT], "id", "sum")
    assert q.result(0).sum() == q.result(2).sum() == 6
    with pytest.raises(RuntimeError, match="^source 1 failed: error reading source #1: OSError: gone$"):
        q.result(1)


# ---- Output on a full disk ----------------------------------------------------------------------

@pytest.mark.parametrize("ending", ["ndjson", "ndjson.gz", "ndjson.zst"])
@pytest.mark.parametrize("rows", [1, 40000])  # the finishing write, or the 1 MiB line buffer
def test_write_ndjson_to_a_full_disk_is_an_output_write_error(tmp_path, ending, rows):
    full = tmp_path / f"full.{ending}"
    full.symlink_to("/dev/full")
    data = b"".join(b'{"id": %d, "pad": "%s"}\n' % (i, b"p" * 20) for i in range(rows))
    for fields in (None, ["id"]):
        with pytest.raises(RuntimeError,
                           match=r"^error writing output: No space left on device \(os error 28\)$"):
            jolvan.write_ndjson(data, str(full), "", fields=fields)


@pytest.mark.parametrize("writer", ["write_parquet", "write_csv"])
def test_table_writers_to_a_full_disk_raise(writer):
    pytest.importorskip("pyarrow")
    data = b"".join(b'{"id": %d}\n' % i for i in range(1000))
    with pytest.raises(OSError, match="No space left on device"):
        getattr(jolvan, writer)(data, "/dev/full", "", ["id"])


def _read_zstd(data):
    import io

    import zstandard
    return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data)).read()


@pytest.mark.parametrize("ending", ["ndjson", "ndjson.gz", "ndjson.zst"])
def test_a_failed_run_keeps_every_line_finished_before_it(tmp_path, ending):
    import gzip

    good = b"".join(b'{"id": %d, "pad": "%s"}\n' % (i, b"w" * 60) for i in range(20000))
    path = tmp_path / f"out.{ending}"
    with pytest.raises(_errors.Corrupted):
        jolvan.write_ndjson(good + b'{"id": ]\n', str(path), "")
    written = path.read_bytes()
    if ending.endswith(".gz"):
        written = gzip.decompress(written)
    elif ending.endswith(".zst"):
        written = _read_zstd(written)
    assert written == good
    with pytest.raises(_errors.Incomplete):
        jolvan.write_ndjson(good + b'{"id": [1, ', str(path), "")
    written = path.read_bytes()
    if ending.endswith(".gz"):
        written = gzip.decompress(written)
    elif ending.endswith(".zst"):
        written = _read_zstd(written)
    assert written == good


# ---- A file cut short while it is read ----------------------------------------------------------

def test_a_file_truncated_while_it_is_scanned_ends_in_incomplete_where_it_was_cut(tmp_path):
    line = b'{"id": 1, "pad": "' + b"t" * 100 + b'"}\n'
    path = tmp_path / "shrinking.ndjson"
    path.write_bytes(line * 100_000)  # 11 MB
    cut = 5_000_000  # inside a line
    assert cut % len(line) != 0

    def progress(scanned, results):
        if scanned < cut:
            os.truncate(path, cut)  # after the first 1 MiB buffer: the rest is cut off

    with pytest.raises(_errors.Incomplete) as raised:
        jolvan.Query(jolvan.Source(str(path), progress=progress, progress_interval=1), "id",
                     "count", mode="batched").result()
    assert raised.value.offset == cut
    # The rows read whole, and the "id" of the row that was cut.
    assert raised.value.recover()[0].count() == cut // len(line) + 1


def test_a_pipe_that_closes_inside_a_row_ends_in_incomplete():
    rows = b"".join(b'{"id": %d}\n' % i for i in range(50_000))
    cut = len(rows) - 5
    read_end, write_end = os.pipe()

    def feed():
        with os.fdopen(write_end, "wb") as out:
            out.write(rows[:cut])

    feeder = threading.Thread(target=feed)
    feeder.start()
    with os.fdopen(read_end, "rb", buffering=0) as source:
        values = []
        with pytest.raises(_errors.Incomplete) as raised:
            for value in jolvan.items(source, "id"):
                values.append(value)
    feeder.join()
    assert raised.value.offset == cut
    assert values[:49_999] == list(range(49_999))


# ---- Ctrl-C during long runs, in a child process ------------------------------------------------

# The child feeds an endless NDJSON stream into a pipe from a thread, runs one entry point over
# it with SIGINT blocked on the main thread (so the signal lands on the feeder, and only the
# run's own signal checks can raise it), and sends SIGINT itself after a chosen number of
# bytes. It prints how many bytes it wrote after the signal and the thread counts.
CHILD = textwrap.dedent(r"""
    import json, os, signal, sys, threading
    import jolvan

    entry, cut = sys.argv[1], int(sys.argv[2])

    def threads():
        with open("/proc/self/status") as status:
            return int(next(l for l in status if l.startswith("Threads:")).split()[1])

    if entry.startswith("write_"):
        # pyarrow starts its thread pool on first use: that is not the run's.
        getattr(jolvan, entry)(b'{"id": 1}', os.devnull, "", ["id"])
    before = (threading.active_count(), threads())
    line = b'{"id": 7, "name": "abcdefghij", "tags": [1, 2, 3]}\n'
    chunk = line * (65536 // len(line))
    state = {"written": 0, "at_signal": None}

    def feed(fd, send):
        try:
            while True:
                os.write(fd, chunk)
                state["written"] += len(chunk) if send else 0
                if send and state["at_signal"] is None and state["written"] >= cut:
                    os.kill(os.getpid(), signal.SIGINT)
                    state["at_signal"] = state["written"]
        except OSError:
            pass
        finally:
            os.close(fd)

    pipes = [os.pipe() for _ in range(2 if entry == "Query-multi" else 1)]
    feeders = [threading.Thread(target=feed, args=(w, i == 0)) for i, (r, w) in enumerate(pipes)]
    for f in feeders:
        f.start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    sources = [os.fdopen(r, "rb", buffering=0) for r, w in pipes]
    src = sources[0]
    runs = {
        "Query": lambda: jolvan.Query(src, "id", "count"),
        "Query-batched": lambda: jolvan.Query(src, "id", "count", mode="batched"),
        "Query-multi": lambda: jolvan.Query(sources, "id", "count", max_threads=4),
        "items": lambda: [v for v in jolvan.items(src, "id")],
        "table": lambda: jolvan.table(src, "", ["id", "name"]),
        "group_by": lambda: jolvan.group_by(src, "", "name", {"n": "count"}),
        "describe": lambda: jolvan.describe(src),
        "table_batches": lambda: [t for t in jolvan.table_batches(src, "", ["id"], batch_rows=1000)],
        "ndjson_lines": lambda: [l for l in jolvan.ndjson_lines(src, "")],
        "write_parquet": lambda: jolvan.write_parquet(src, os.devnull, "", ["id"], batch_rows=1000),
        "write_csv": lambda: jolvan.write_csv(src, os.devnull, "", ["id"], batch_rows=1000),
    }
    try:
        runs[entry]()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    for s in sources:
        s.close()
    for f in feeders:
        f.join()
    # A joined Python thread may take a moment to leave the process's thread list.
    import time
    for _ in range(500):
        if threads() <= before[1]:
            break
        time.sleep(0.01)
    after = (threading.active_count(), threads())
    print(json.dumps({"outcome": outcome, "after_signal": state["written"] - state["at_signal"],
                      "before": before, "after": after}))
""")

CTRL_C_ENTRY_POINTS = ["Query", "Query-batched", "Query-multi", "items", "table", "group_by",
                       "describe", "table_batches", "ndjson_lines", "write_parquet", "write_csv"]


@pytest.mark.parametrize("entry", CTRL_C_ENTRY_POINTS)
def test_ctrl_c_stops_an_endless_run_within_an_interval_and_leaves_no_thread(entry, sigint_default):
    import random

    cut = random.Random(entry).randrange(1, 6_000_000)
    child = subprocess.run([sys.executable, "-c", CHILD, entry, str(cut)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["outcome"] == "interrupted"
    assert report["after"] == report["before"]
    if entry != "Query-multi":
        # Checked once per MiB of scanned bytes (or per value or chunk for iterators and
        # writers): what was written after the signal is that interval, the 64 KiB the pipe
        # holds and the feeder's chunk, at most.
        assert report["after_signal"] <= (1 << 20) + 4 * 65536, report
