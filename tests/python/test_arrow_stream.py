"""The Arrow PyCapsule stream protocol of Table and TableBatches, read by pyarrow, polars and
duckdb: contents against table().to_arrow(), batches streamed as scanned, schemas held across
chunks, streams dropped half-way, scan errors mid-stream, and the export counters."""

import gc
import json
import pathlib
import threading

import pytest

import jolvan
from jolvan import _errors

pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")
duckdb = pytest.importorskip("duckdb")

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "data" / "corpus"
EVENTS = str(CORPUS / "github_events.json")
EVENT_COLUMNS = {"id": "id", "type": "type", "repo": "repo.name", "actor": "actor.id",
                 "public": "public", "created": "created_at", "size": "payload.size"}
EVENT_TYPES = {"created": "timestamp"}


def events_table():
    return jolvan.table(EVENTS, "[*]", EVENT_COLUMNS, dtypes=EVENT_TYPES)


def ndjson(records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


def big_file(tmp_path, name, records):
    """A file over several 1 MiB buffers, so that table_batches() yields several chunks."""
    path = tmp_path / name
    path.write_bytes(ndjson(records))
    return str(path)


def numbered(count):
    return [{"id": i, "name": f"row {i}", "score": i / 4, "tags": [i, i + 1]} for i in range(count)]


@pytest.fixture
def balanced_counters():
    """Every Arrow array the test exports is released by the end of it."""
    gc.collect()
    exported, released = jolvan._arrow_export_counters()
    yield
    gc.collect()
    exported_after, released_after = jolvan._arrow_export_counters()
    assert exported_after - exported == released_after - released


def test_table_stream_read_by_pyarrow_polars_and_duckdb(balanced_counters):
    expected = events_table().to_arrow()
    assert expected.num_rows == 30 and expected["size"].null_count > 0

    reader = pa.RecordBatchReader.from_stream(events_table())
    assert reader.read_all().equals(expected)

    frame = pl.DataFrame(events_table())
    assert frame.equals(pl.from_arrow(expected))
    # polars' from_arrow() makes any stream a Series (of structs, one per row).
    assert pl.from_arrow(events_table()).struct.unnest().equals(frame)

    t = events_table()
    counted = duckdb.sql(
        "select count(*), count(distinct type), sum(size), min(created) from t").fetchall()
    assert counted == [(30, len(set(expected["type"].to_pylist())),
                        sum(expected["size"].drop_null().to_pylist()),
                        min(expected["created"].to_pylist()))]


def test_table_stream_leaves_the_table_convertible_and_opens_again():
    table = jolvan.table(b'{"a": 1}\n{"a": 2}', "", ["a"])
    capsule = table.__arrow_c_stream__(requested_schema=None)
    assert type(capsule).__name__ == "PyCapsule"
    assert pa.RecordBatchReader.from_stream(_Holder(capsule)).read_all().to_pydict() == {"a": [1, 2]}
    assert pa.RecordBatchReader.from_stream(table).read_all().to_pydict() == {"a": [1, 2]}
    assert repr(table) == "Table(2 rows, [a:int64])"
    # A stream opened before the table was converted reads nothing but the reason.
    late = pa.RecordBatchReader.from_stream(table)
    assert table.to_dict()["a"].tolist() == [1, 2]
    with pytest.raises(Exception, match="this Table's columns have already been converted"):
        late.read_all()
    with pytest.raises(RuntimeError, match="already been converted"):
        table.__arrow_c_stream__()


class _Holder:
    """Hands an already made capsule to a consumer that asks for __arrow_c_stream__."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


@pytest.mark.parametrize(
    "records, message",
    [
        ([{"a": 1}, {"a": "x"}], "column \"a\" holds mixed types"),
        ([{"a": {"b": 1}}], "column \"a\" holds JSON objects"),
    ],
)
def test_table_stream_refuses_columns_without_an_arrow_type(records, message, balanced_counters):
    table = jolvan.table(ndjson(records), "", ["a"])
    with pytest.raises(ValueError, match=message):
        table.__arrow_c_stream__()


def test_batches_stream_as_scanned_with_one_schema(tmp_path, balanced_counters):
    path = big_file(tmp_path, "rows.ndjson", numbered(60_000))
    expected = jolvan.table(path, "", ["id", "name", "score", "tags"]).to_arrow()
    reader = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(path, "", ["id", "name", "score", "tags"], batch_rows=5_000,
                             mode="batched"))
    batches = list(reader)
    # Chunks close at buffer boundaries: several batches, none larger than a buffer's rows.
    assert len(batches) > 2
    assert all(batch.schema == expected.schema for batch in batches)
    assert pa.Table.from_batches(batches).equals(expected)


def test_batches_stream_read_by_polars_and_by_duckdb_threads(tmp_path, balanced_counters):
    path = big_file(tmp_path, "rows.ndjson", numbered(60_000))
    columns = ["id", "name", "score"]
    expected = pl.from_arrow(jolvan.table(path, "", columns).to_arrow())
    streamed = jolvan.table_batches(path, "", columns, batch_rows=5_000, mode="batched")
    assert pl.DataFrame(streamed).equals(expected)

    batches = jolvan.table_batches(path, "", columns, batch_rows=5_000, mode="batched")
    rows = duckdb.sql("select count(*), sum(id), max(name) from batches").fetchall()
    assert rows == [(60_000, sum(range(60_000)), expected["name"].max())]


def test_batches_stream_from_a_python_file_and_a_consumer_thread(tmp_path, balanced_counters):
    path = big_file(tmp_path, "rows.ndjson", numbered(30_000))
    expected = jolvan.table(path, "", ["id", "name"]).to_arrow()
    with open(path, "rb") as file:
        capsule_owner = jolvan.table_batches(file, "", ["id", "name"], batch_rows=1_000,
                                             mode="batched")
        reader = pa.RecordBatchReader.from_stream(capsule_owner)
        # The batches are read (and the Python file with them) on a thread of its own.
        read = []
        worker = threading.Thread(target=lambda: read.append(reader.read_all()))
        worker.start()
        worker.join()
    assert read[0].equals(expected)


def test_later_chunks_conform_to_the_first_chunk_schema(tmp_path, balanced_counters):
    first = [{"n": i + 0.5, "s": f"x{i}"} for i in range(40_000)]
    later = [{"n": i} for i in range(40_000)]  # integers, and no "s" at all
    path = big_file(tmp_path, "widen.ndjson", first + later)
    table = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(path, "", ["n", "s"], batch_rows=1_000, mode="batched")).read_all()
    assert table.schema == pa.schema([("n", pa.float64()), ("s", pa.large_string())])
    assert table["n"].to_pylist() == [r["n"] for r in first] + [float(i) for i in range(40_000)]
    assert table["s"].null_count == 40_000


def one_buffer_of_integers():
    """NDJSON integers filling exactly one 1 MiB buffer of batched mode, so that the first chunk
    holds integers only, whatever follows."""
    lines = []
    size = 0
    while size + 64 < 1 << 20:
        lines.append(f'{{"v": {len(lines)}}}\n'.encode())
        size += len(lines[-1])
    last = b'{"v": 0'
    lines.append(last + b" " * ((1 << 20) - size - len(last) - 2) + b"}\n")
    data = b"".join(lines)
    assert len(data) == 1 << 20
    return data


def test_a_chunk_of_another_type_fails_the_stream_with_a_clear_message(tmp_path,
                                                                     balanced_counters):
    path = tmp_path / "drift.ndjson"
    path.write_bytes(one_buffer_of_integers() + ndjson([{"v": f"s{i}"} for i in range(60_000)]))
    path = str(path)
    reader = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(path, "", ["v"], batch_rows=1_000, mode="batched"))
    first = reader.read_next_batch()
    assert first.schema.field("v").type == pa.int64()
    with pytest.raises(Exception, match="column \"v\" is int64 in the stream's first batch but "
                                        "str in a later one; declare its type via dtypes="):
        reader.read_next_batch()
    del first
    # Declared, a type holds across chunks; data that does not fit fails as it would in table().
    with pytest.raises(ValueError, match="column \"v\" is declared str but row 0 holds"):
        pa.RecordBatchReader.from_stream(
            jolvan.table_batches(path, "", ["v"], batch_rows=1_000, dtypes={"v": "str"},
                                 mode="batched"))


def test_scan_error_mid_stream_reaches_the_consumer(tmp_path, balanced_counters):
    good = ndjson(numbered(40_000))
    path = tmp_path / "broken.ndjson"
    path.write_bytes(good + b'{"id": 1, "name": ]\n' + ndjson(numbered(10)))
    reader = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(str(path), "", ["id", "name"], batch_rows=1_000, mode="batched"))
    first = reader.read_next_batch()
    assert first.column(0).to_pylist()[:3] == [0, 1, 2]
    with pytest.raises(Exception, match=f"malformed JSON at byte {len(good) + 18}"):
        reader.read_all()
    # The same failure in duckdb's hands.
    batches = jolvan.table_batches(str(path), "", ["id", "name"], batch_rows=1_000, mode="batched")
    with pytest.raises(Exception, match="malformed JSON at byte"):
        duckdb.sql("select count(*) from batches").fetchall()


def test_an_error_in_the_first_chunk_raises_at_once(balanced_counters):
    batches = jolvan.table_batches(b'{"id": 1}\n{"id": [', "", ["id"])
    with pytest.raises(_errors.Incomplete):
        batches.__arrow_c_stream__()
    with pytest.raises(ValueError, match="holds mixed types"):
        jolvan.table_batches(b'{"id": 1}\n{"id": "x"}', "", ["id"]).__arrow_c_stream__()


def test_streams_dropped_half_way_release_everything(tmp_path, balanced_counters):
    path = big_file(tmp_path, "rows.ndjson", numbered(60_000))
    reader = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(path, "", ["id", "tags"], batch_rows=1_000, mode="batched"))
    kept = reader.read_next_batch()
    del reader
    assert kept.num_rows >= 1_000
    del kept
    # A capsule nobody imported, and one whose stream was imported but never read.
    jolvan.table_batches(path, "", ["id"]).__arrow_c_stream__()
    jolvan.table(path, "", ["id"]).__arrow_c_stream__()
    unread = pa.RecordBatchReader.from_stream(jolvan.table(path, "", ["id"]))
    assert unread.schema.names == ["id"]
    del unread


def test_streams_and_iteration_share_one_position(tmp_path):
    path = big_file(tmp_path, "rows.ndjson", numbered(40_000))
    batches = jolvan.table_batches(path, "", ["id"], batch_rows=1_000, mode="batched")
    reader = pa.RecordBatchReader.from_stream(batches)
    # The chunk the stream read ahead to fix its schema is still the iterator's next one.
    first = next(batches)
    assert first.column("id")[:2].tolist() == [0, 1]
    rest = reader.read_all()
    assert rest["id"][0].as_py() == first.n_rows
    assert first.n_rows + rest.num_rows == 40_000
    assert list(batches) == []
    # Read to the end before any stream fixed the types: nothing is left to type a stream by.
    drained = jolvan.table_batches(b'{"a": 1}', "", ["a"])
    assert len(list(drained)) == 1
    with pytest.raises(RuntimeError, match="already been read to the end"):
        drained.__arrow_c_stream__()
    # Every stream of one TableBatches has the schema of the first.
    again = pa.RecordBatchReader.from_stream(batches)
    assert again.schema == reader.schema
    assert again.read_all().num_rows == 0


def test_a_source_without_rows_streams_its_declared_schema():
    reader = pa.RecordBatchReader.from_stream(
        jolvan.table_batches(b"", "", ["a", "b"], dtypes={"a": "int32"}))
    table = reader.read_all()
    assert table.num_rows == 0
    assert table.schema.field("a").type == pa.int32()
    assert table.schema.field("b").type == pa.null()


def test_batches_stream_opens_on_any_thread_while_iteration_stays_bound():
    batches = jolvan.table_batches(b'{"a": 1}\n{"a": 2}', "", ["a"])
    opened, raised = [], []

    def other_thread():
        opened.append(pa.RecordBatchReader.from_stream(batches))
        try:
            next(batches)
        except BaseException as error:  # the internal error derives from BaseException
            raised.append(error)

    worker = threading.Thread(target=other_thread)
    worker.start()
    worker.join()
    assert opened[0].read_all().to_pydict() == {"a": [1, 2]}
    assert isinstance(raised[0], _errors.InternalError)
    assert "TableBatches is unsendable" in str(raised[0])
