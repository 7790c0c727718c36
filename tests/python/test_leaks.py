"""Every entry point run many times on a small input, whole or abandoned midway, keeps the
process's memory flat, leaves the reference counts of what it was given unchanged, and
releases every Arrow array it exported."""

import gc
import os
import sys

import pytest

import jolvan
from jolvan import _errors

ROUNDS = 10_000
WARM_UP = 300
PAGE = os.sysconf("SC_PAGE_SIZE")
# Allocator arenas and caches move a little however clean the code is (tens of KiB here); a
# leak of 128 bytes a round passes it within 2,000 rounds.
SLACK = 256 << 10

DATA = b"".join(b'{"id": %d, "name": "n%d", "tags": ["a", "b"], "v": %d.5}\n' % (i, i % 3, i)
                for i in range(8))
BAD = DATA + b'{"id": [1, '


def rss():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def check_flat(call, rounds=ROUNDS, objects=()):
    """Runs `call` for a warm-up, then `rounds` times; memory and the reference counts of
    `objects` must not grow."""
    for _ in range(WARM_UP):
        call()
    gc.collect()
    # Immortal objects (the empty string, small ints) have no meaningful count.
    objects = [o for o in objects if sys.getrefcount(o) < 1 << 30]
    counts = [sys.getrefcount(o) for o in objects]
    exported = jolvan._arrow_export_counters()
    before = rss()
    for _ in range(rounds):
        call()
    grown = rss() - before  # after a collection
    assert [sys.getrefcount(o) for o in objects] == counts
    exported_after = jolvan._arrow_export_counters()
    assert exported_after[0] - exported[0] == exported_after[1] - exported[1]
    print(f"{call.__qualname__}: {grown} bytes after {rounds} rounds")
    assert grown <= SLACK, f"{grown} bytes more after {rounds} rounds"


def swallow(call, *errors):
    def run():
        try:
            call()
        except errors:
            pass
    return run


class Reader:
    """A file-like source over DATA that counts nothing and holds nothing between calls."""

    def __init__(self, data=DATA):
        self.data, self.position = data, 0

    def read(self, size=-1):
        piece = self.data[self.position:self.position + 64]
        self.position += len(piece)
        return piece


def test_query_with_every_accumulator(tmp_path):
    queries = ["id", "v", "tags[*]"]
    accumulators = ["count", "count_unique", "value_counts", "exists", "min", "max", "sum",
                    "mean", "product", "mode", "types"]

    def call():
        q = jolvan.Query(DATA, queries, accumulators, mode="batched")
        for i in range(3):
            r = q.result(query=i)
            r.count(), r.value_counts(), r.mode(), r.types(), r.mean()
        repr(q)
    check_flat(call, objects=(DATA, queries, accumulators))


def test_query_streaming_into_lists_and_progress_callbacks():
    target = []
    numeric = []
    seen = []

    def progress(scanned, results):
        seen.append(len(results))
        del seen[:]

    values = jolvan.Values(into=target)
    floats = jolvan.Values(into=numeric, numeric=True)

    def call():
        jolvan.Query(jolvan.Source(DATA, progress=progress, progress_interval=1),
                     {"id": [values, "count"], "v": [floats]})
        del target[:]
        del numeric[:]
    check_flat(call, objects=(target, numeric, progress, values, floats))


def test_query_over_several_sources_and_file_likes():
    sources = [DATA, DATA, BAD]

    def call():
        q = jolvan.Query(sources + [Reader()], "id", "sum", max_threads=2)
        try:
            q.result(2)
        except _errors.Incomplete as error:
            error.recover()
    check_flat(call, rounds=2_000, objects=(DATA, BAD, sources))


def test_query_whose_progress_callback_raises():
    def progress(scanned, results):
        raise ValueError("stop")

    source = jolvan.Source(DATA, progress=progress, progress_interval=1)
    check_flat(swallow(lambda: jolvan.Query(source, "id", "count"), ValueError),
               objects=(progress, source, DATA))


def test_query_whose_into_target_raises():
    class Refusing(list):
        def extend(self, values):
            raise RuntimeError("full")

    target = Refusing()
    values = jolvan.Values(into=target)
    check_flat(swallow(lambda: jolvan.Query(DATA, "id", [values]), RuntimeError),
               objects=(target, values))


@pytest.mark.parametrize("function", ["items", "kvitems"])
def test_items_run_through_and_dropped_after_one_value(function):
    make = getattr(jolvan, function)
    # A query text of its own: a literal "id" is interned, shared by the whole process, and its
    # count moves with whatever else runs.
    query = "" if function == "kvitems" else "".join(["i", "d"])

    def call():
        list(make(DATA, query, with_index=True, accumulators=["count", "sum"]))
        it = make(DATA, query)
        next(it)
        del it
        it = make(Reader(), query)
        next(it)
        it.results()
    check_flat(call, rounds=2_000, objects=(DATA, query))


def test_items_failing_midway():
    def call():
        it = jolvan.items(BAD, "id")
        try:
            for _ in it:
                pass
        except _errors.Incomplete as error:
            error.recover()
    check_flat(call, objects=(BAD,))


def test_table_and_its_conversions():
    pytest.importorskip("pyarrow")
    columns = {"id": "id", "name": "name", "tags": "tags", "v": "v"}

    def call():
        t = jolvan.table(DATA, "", columns)
        t.to_dict()
        jolvan.table(DATA, "", columns).to_arrow()
        jolvan.table(DATA, "", ["id", "v"], dtypes={"id": "int32", "v": "float32"}).to_arrow()
    check_flat(call, rounds=2_000, objects=(DATA, columns))


def test_table_batches_run_through_and_dropped_after_one_chunk():
    columns = ["id", "name"]

    def call():
        for chunk in jolvan.table_batches(DATA, "", columns, batch_rows=2):
            chunk.to_dict()
        it = jolvan.table_batches(Reader(), "", columns, batch_rows=1)
        next(it)
        del it
    check_flat(call, rounds=2_000, objects=(DATA, columns))


def test_group_by_and_describe():
    agg = {"n": "count", "total": ("sum", "v")}

    def call():
        jolvan.group_by(DATA, "", "name", agg).to_dict()
        d = jolvan.describe(DATA)
        repr(d)
        d.paths()
    check_flat(call, rounds=2_000, objects=(DATA, agg))


def test_ndjson_lines_and_write_ndjson(tmp_path):
    # Creating a real file costs milliseconds on some file systems: the null device under a
    # compressed name keeps the rounds quick.
    path = str(tmp_path / "out.ndjson.gz")
    os.symlink(os.devnull, path)
    fields = {"id": "id", "tags": "tags"}

    def call():
        jolvan.write_ndjson(DATA, path, "")
        jolvan.write_ndjson(DATA, path, "", fields=fields)
        list(jolvan.ndjson_lines(DATA, "", fields=fields))
        it = jolvan.ndjson_lines(DATA, "")
        next(it)
        del it
    check_flat(call, rounds=2_000, objects=(DATA, fields, path))


def test_table_writers(tmp_path):
    pytest.importorskip("pyarrow")
    parquet = csv = os.devnull
    columns = ["id", "name", "v"]

    def call():
        jolvan.write_parquet(DATA, parquet, "", columns)
        jolvan.write_csv(DATA, csv, "", columns)
    check_flat(call, rounds=1_000, objects=(DATA, columns))


def test_failures_of_every_kind():
    calls = [
        lambda: jolvan.Query(DATA, "(", "count"),
        lambda: jolvan.Query(BAD, "id", "count").result(),
        lambda: jolvan.table(BAD, "", ["id"]),
        lambda: jolvan.table(DATA, "", ["tags[*]"]),
        lambda: jolvan.group_by(BAD, "", "id", {"n": "count"}),
        lambda: jolvan.describe(BAD),
        lambda: list(jolvan.ndjson_lines(BAD, "")),
        lambda: list(jolvan.table_batches(BAD, "", ["id"])),
        lambda: jolvan.items(DATA, "id", limit=0),
        lambda: jolvan.table(DATA, "", ["id"], dtypes={"id": "bogus"}),
    ]

    def call():
        for c in calls:
            try:
                c()
            except (ValueError, _errors.Incomplete, _errors.Corrupted):
                pass
    check_flat(call, rounds=2_000, objects=(DATA, BAD))
