"""table_batches(), write_parquet() and write_csv(): chunks that partition the rows, argument
checks, files read back with pyarrow's own readers against table(), schema drift between
chunks, single-type refusals, empty sources and the thread binding of TableBatches."""

import inspect
import json
import pathlib
import threading

import pytest

import jolvan
from jolvan import _errors

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pa_csv = pytest.importorskip("pyarrow.csv")

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "data" / "corpus"
SINGLE_TYPE = "; a chunked writer needs a single type per column \u2014 declare it via dtypes="
DRIFT = "a later chunk's inferred schema is incompatible with the file's ("


def ndjson(records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


def plain(columns):
    """A table's to_dict() with numpy arrays made lists."""
    return {name: column.tolist() if hasattr(column, "tolist") else list(column)
            for name, column in columns.items()}


def big_source(tmp_path, count, make):
    """A file over several 1 MiB buffers, so that chunks close at buffer boundaries."""
    path = tmp_path / f"source{len(list(tmp_path.glob('source*')))}.ndjson"
    path.write_bytes(ndjson(make(i) for i in range(count)))
    return str(path)


def row(i):
    return {"id": i, "name": f"n{i}", "score": i / 4, "ok": i % 3 == 0, "pad": "x" * 100}


# ---- Surface ----------------------------------------------------------------------------------

def test_signatures():
    assert str(inspect.signature(jolvan.table_batches)) == (
        "(source, rows, columns, *, batch_rows=65536, on_multi='error', limit=None, mode=None, "
        "use_float=False, dtypes=None)")
    assert str(inspect.signature(jolvan.write_parquet)) == (
        "(source, path, rows, columns, *, dtypes=None, batch_rows=65536, on_multi='error', "
        "limit=None, mode=None, compression='zstd')")
    assert str(inspect.signature(jolvan.write_csv)) == (
        "(source, path, rows, columns, *, dtypes=None, batch_rows=65536, on_multi='error', "
        "limit=None, mode=None, include_header=True)")
    batches = jolvan.table_batches(b"{}", "", ["a"])
    assert type(batches).__name__ == "TableBatches"
    assert "table_batches" in type(batches).__doc__
    assert not hasattr(jolvan, "TableBatches")
    assert iter(batches) is batches


@pytest.mark.parametrize("call", ["table_batches", "write_parquet", "write_csv"])
def test_batch_rows_zero_is_refused_before_the_source_is_opened(tmp_path, call):
    args = ("/no/such/file", "", ["a"]) if call == "table_batches" else \
        ("/no/such/file", str(tmp_path / "o"), "", ["a"])
    with pytest.raises(ValueError, match="^batch_rows must be at least 1$"):
        getattr(jolvan, call)(*args, batch_rows=0)
    with pytest.raises(TypeError, match="batch_rows"):
        getattr(jolvan, call)(*args, batch_rows="3")
    # The checks of table() follow, with their messages.
    with pytest.raises(ValueError, match="^limit must be at least 1"):
        getattr(jolvan, call)(*args, limit=0)
    with pytest.raises(ValueError, match=r"^table\(\) takes a single source, got 2"):
        getattr(jolvan, call)([b"{}", b"{}"], *args[1:])


# ---- table_batches ----------------------------------------------------------------------------

def test_chunks_partition_the_rows(tmp_path):
    source = big_source(tmp_path, 30000, row)
    chunks = list(jolvan.table_batches(source, "", ["id", "name"], batch_rows=4000,
                                       mode="batched"))
    sizes = [len(chunk) for chunk in chunks]
    assert sum(sizes) == 30000 and len(chunks) > 1
    assert all(size >= 4000 for size in sizes[:-1])
    ids = [i for chunk in chunks for i in chunk.column("id").tolist()]
    assert ids == list(range(30000))
    whole = plain(jolvan.table(source, "", ["id", "name"]).to_dict())
    assert [n for chunk in chunks for n in chunk.to_dict()["name"]] == whole["name"]


def test_one_buffer_gives_one_chunk_and_limit_bounds_the_total(tmp_path):
    source = ndjson({"a": i} for i in range(10))
    assert [len(c) for c in jolvan.table_batches(source, "", ["a"], batch_rows=4)] == [10]
    chunks = list(jolvan.table_batches(source, "", ["a"], batch_rows=2, limit=5))
    assert sum(len(c) for c in chunks) == 5
    big = big_source(tmp_path, 30000, row)
    chunks = list(jolvan.table_batches(big, "", ["id"], batch_rows=2000, limit=7000))
    assert [i for c in chunks for i in c.column("id").tolist()] == list(range(7000))
    assert list(jolvan.table_batches(b"", "", ["a"])) == []


def test_types_are_decided_per_chunk(tmp_path):
    source = big_source(tmp_path, 30000, lambda i: {"v": i if i < 15000 else i + 0.5,
                                                    "pad": "x" * 100})
    chunks = list(jolvan.table_batches(source, "", ["v"], batch_rows=1000, mode="batched"))
    kinds = {dict(chunk.dtypes)["v"] for chunk in chunks}
    assert kinds == {"int64", "float64"}


def test_errors_end_the_iteration_after_the_chunks_already_yielded(tmp_path):
    path = tmp_path / "bad.ndjson"
    path.write_bytes(ndjson(row(i) for i in range(20000)) + b'{"id": ]\n')
    batches = jolvan.table_batches(str(path), "", ["id"], batch_rows=1000, mode="batched")
    first = next(batches)
    assert len(first) >= 1000
    with pytest.raises(_errors.Corrupted):
        for _ in batches:
            pass
    assert list(batches) == []
    assert first.column("id").tolist()[0] == 0


def test_table_batches_is_bound_to_its_thread():
    batches = jolvan.table_batches(b'{"a": 1}', "", ["a"])
    errors = []
    thread = threading.Thread(target=lambda: errors.append(_catch(lambda: next(batches))))
    thread.start()
    thread.join()
    assert "TableBatches is unsendable, but sent to another thread" in str(errors[0])
    assert next(batches).to_dict() == {"a": [1]}


def _catch(call):
    try:
        call()
    except BaseException as error:
        return error
    return None


# ---- Writers ----------------------------------------------------------------------------------

@pytest.mark.parametrize("compression", ["zstd", "snappy", "gzip", "none"])
def test_parquet_round_trip_equals_table(tmp_path, compression):
    source = big_source(tmp_path, 20000, row)
    columns = {"id": "id", "name": "name", "score": "score", "ok": "ok"}
    out = tmp_path / "out.parquet"
    count = jolvan.write_parquet(source, str(out), "", columns, batch_rows=3000,
                                 compression=compression, mode="batched")
    assert count == 20000
    assert pq.read_table(out).to_pydict() == plain(jolvan.table(source, "", columns).to_dict())
    assert pq.ParquetFile(out).num_row_groups > 1
    codec = pq.ParquetFile(out).metadata.row_group(0).column(0).compression
    assert codec.lower() == ("uncompressed" if compression == "none" else compression)


def test_parquet_of_the_corpus_equals_table(tmp_path):
    source = str(CORPUS / "github_events.json")
    columns = {"id": "id", "type": "type", "login": "actor.login", "public": "public",
               "at": "created_at"}
    dtypes = {"at": "timestamp"}
    out = tmp_path / "events.parquet"
    assert jolvan.write_parquet(source, str(out), "[*]", columns, dtypes=dtypes, batch_rows=7) \
        == len(json.loads(pathlib.Path(source).read_text()))
    assert pq.read_table(out).to_pydict() == \
        jolvan.table(source, "[*]", columns, dtypes=dtypes).to_arrow().to_pydict()


def test_csv_round_trip_equals_table(tmp_path):
    source = big_source(tmp_path, 20000, lambda i: {**row(i), "name": None if i % 7 == 0
                                                    else f"n{i}"})
    columns = ["id", "name", "score"]
    out = tmp_path / "out.csv"
    assert jolvan.write_csv(source, str(out), "", columns, batch_rows=3000) == 20000
    read = pa_csv.read_csv(
        out, convert_options=pa_csv.ConvertOptions(strings_can_be_null=True)).to_pydict()
    expected = plain(jolvan.table(source, "", columns).to_dict())
    assert read == expected
    text = out.read_text()
    assert text.splitlines()[0] == '"id","name","score"'
    out2 = tmp_path / "no_header.csv"
    assert jolvan.write_csv(source, str(out2), "", columns, include_header=False) == 20000
    assert out2.read_text().splitlines() == text.splitlines()[1:]


def test_drift_between_chunks_is_cast_or_refused(tmp_path):
    # All integers in the first chunk; later chunks hold floats with a fraction.
    source = big_source(tmp_path, 30000, lambda i: {"v": i if i < 15000 else i + 0.5,
                                                    "pad": "x" * 100})
    with pytest.raises(ValueError) as raised:
        jolvan.write_parquet(source, str(tmp_path / "d.parquet"), "", ["v"], batch_rows=1000,
                             mode="batched")
    assert str(raised.value).startswith(DRIFT)
    assert str(raised.value).endswith("); declare dtypes= to hold one schema across the whole "
                                      "stream")
    # Floats that are whole numbers cast to int64 without loss.
    whole = big_source(tmp_path, 30000, lambda i: {"v": i if i < 15000 else float(i),
                                                   "pad": "x" * 100})
    out = tmp_path / "w.parquet"
    assert jolvan.write_parquet(whole, str(out), "", ["v"], batch_rows=1000, mode="batched") \
        == 30000
    assert pq.read_table(out).column("v").type == pa.int64()
    # A declaration holds one schema.
    out = tmp_path / "f.parquet"
    jolvan.write_csv(source, str(tmp_path / "f.csv"), "", ["v"], batch_rows=1000,
                     dtypes={"v": "float64"})
    assert jolvan.write_parquet(source, str(out), "", ["v"], batch_rows=1000,
                                dtypes={"v": "float64"}) == 30000
    assert pq.read_table(out).column("v").to_pylist()[-1] == 29999.5


def test_mixed_columns_are_refused(tmp_path):
    source = ndjson([{"a": 1}, {"a": "x"}])
    for call in (jolvan.write_parquet, jolvan.write_csv):
        with pytest.raises(ValueError) as raised:
            call(source, str(tmp_path / "m.out"), "", ["a"])
        assert str(raised.value).endswith(SINGLE_TYPE)


def test_sources_without_rows_write_the_declared_schema(tmp_path):
    out = tmp_path / "empty.parquet"
    assert jolvan.write_parquet(b"", str(out), "", ["a", "b"], dtypes={"a": "int64"}) == 0
    schema = pq.read_table(out).schema
    assert schema.names == ["a", "b"]
    assert schema.field("a").type == pa.int64() and schema.field("b").type == pa.large_string()
    assert pq.read_table(out).num_rows == 0
    out = tmp_path / "none.parquet"
    assert jolvan.write_parquet(b"", str(out), "", ["a", "b"]) == 0
    assert pq.read_table(out).schema.names == []
    declared = {"i": "int32", "f": "float32", "t": "timestamp", "u": "uuid", "d": "decimal(10,2)",
                "b": "bool?", "s": "str"}
    out = tmp_path / "types.parquet"
    jolvan.write_parquet(b"", str(out), "", list(declared), dtypes=declared)
    types = {f.name: f.type for f in pq.read_table(out).schema}
    assert types == {"i": pa.int32(), "f": pa.float32(), "t": pa.timestamp("us", tz="UTC"),
                     "u": pa.binary(16), "d": pa.decimal128(10, 2), "b": pa.bool_(),
                     "s": pa.large_string()}
    csv_out = tmp_path / "empty.csv"
    assert jolvan.write_csv(b"", str(csv_out), "", ["a", "b"], dtypes={"a": "int64"}) == 0
    assert csv_out.read_text() == '"a","b"\n'
    jolvan.write_csv(b"", str(csv_out), "", ["a"], dtypes={"a": "int64"}, include_header=False)
    assert csv_out.read_text() == ""


def test_writer_argument_errors(tmp_path):
    with pytest.raises(TypeError, match="path"):
        jolvan.write_parquet(b"{}", 5, "", ["a"])
    with pytest.raises(TypeError, match="include_header"):
        jolvan.write_csv(b"{}", str(tmp_path / "x.csv"), "", ["a"], include_header=1)
    with pytest.raises(TypeError, match="compression"):
        jolvan.write_parquet(b"{}", str(tmp_path / "x.parquet"), "", ["a"], compression=3)
    with pytest.raises(_errors.Incomplete):
        jolvan.write_parquet(b'{"a": [1', str(tmp_path / "x.parquet"), "", ["a"])
