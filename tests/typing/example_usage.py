"""Every entry point of jolvan, used the way a typed caller would.

Checked by mypy --strict and pyright (tests/python/test_typing.py), and also run, so that what
it shows stays true at run time.
"""

from __future__ import annotations

import io
import os
import tempfile
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from typing_extensions import CapsuleType, assert_type

import jolvan
from jolvan import _errors

if TYPE_CHECKING:
    # Classes the functions return that the module does not expose as attributes.
    import numpy
    from jolvan.jolvan import Description, Items, NdjsonLines, TableBatches

EVENTS = b'{"id": 1, "repo": {"name": "a"}, "size": 3}\n{"id": 2, "repo": {"name": "b"}, "size": 4.5}\n'


def queries() -> None:
    assert_type(jolvan.__version__, str)
    query = jolvan.Query(EVENTS, "repo.name", "count_unique")
    assert_type(query, jolvan.Query)
    result = query.result()
    assert_type(result, jolvan.QueryResult)
    assert result.count_unique() == 2

    collected: list[Any] = []
    accumulators = [
        jolvan.Count(), jolvan.CountUnique(), jolvan.ValueCounts(), jolvan.Exists(), jolvan.Min(),
        jolvan.Max(), jolvan.Sum(), jolvan.Mean(), jolvan.Product(), jolvan.Mode(), jolvan.Types(),
        jolvan.Values(into=collected), jolvan.ValuesUnique(),
    ]
    seen: list[int] = []

    def progress(scanned: int, so_far: list[jolvan.QueryResult]) -> bool:
        seen.append(scanned)
        return False

    sources: dict[str, jolvan.Source | bytes] = {
        "events": jolvan.Source(EVENTS, compression="raw"), "more": EVENTS,
    }
    many = jolvan.Query(
        sources, ["size", "id"], accumulators, max_threads=2, mode="auto", use_float=True,
        limit=None,
    )
    assert_type(many.n_sources, int)
    assert_type(many.n_queries, int)
    assert_type(many.sources, list[str])
    assert_type(many.queries, list[str])
    assert_type(many.accumulators, list[list[str]])
    assert many.mode in ("pipelined", "batched")
    size = many.result(source="events", query="size")
    assert_type(size.count(), int | None)
    assert_type(size.exists(), bool | None)
    assert_type(size.min(), float | None)
    assert_type(size.max(), float | None)
    assert_type(size.sum(), float | None)
    assert_type(size.mean(), float | None)
    assert_type(size.product(), float | None)
    assert_type(size.agg_skipped(), int)
    assert_type(size.mode(), list[list[Any]] | None)
    assert_type(size.types(), set[str] | None)
    assert_type(size.value_counts(), dict[Any, int] | None)
    assert_type(size.is_partial, bool)
    assert_type(size.bytes_covered, int | None)
    assert_type(size._repr_html_(), str)
    # Both queries stream their values of both sources into the one list.
    assert size.sum() == 7.5 and len(collected) == 8

    by_dict = jolvan.Query([io.BytesIO(EVENTS)], {"id": ["sum", jolvan.Max()]}, progress=progress)
    assert by_dict.result(0, 0).sum() == 3.0

    into: list[jolvan.NumericBuffer] = []
    jolvan.Query(EVENTS, "size", jolvan.Values(into=into, numeric=True))
    buffer = into[0]
    assert_type(buffer.buffer, bytes)
    assert_type(buffer.skipped, int)
    assert len(buffer) == 2


def pull_iterators() -> None:
    values = jolvan.items(EVENTS, "id")
    assert_type(values, "Items[Any]")
    assert list(values) == [1, 2]
    indexed = jolvan.items(EVENTS, ["id", "size"], with_index=True, limit=1, accumulators="count")
    assert_type(indexed, "Items[tuple[int, Any]]")
    for query_index, _value in indexed:
        assert_type(query_index, int)
    assert_type(indexed.results(), list[jolvan.QueryResult])
    assert_type(indexed.n_queries, int)

    pairs = jolvan.kvitems(EVENTS, "repo", mode="batched", use_float=False)
    assert_type(pairs, "Items[tuple[str, Any]]")
    pairs.stop(0)
    for key, _value in jolvan.kvitems(EVENTS, "repo"):
        assert_type(key, str)
    for query_index, key, _value in jolvan.kvitems(EVENTS, "repo", with_index=True):
        assert_type(query_index, int)


def tables(folder: str) -> None:
    table = jolvan.table(EVENTS, "", {"id": "id", "repo": "repo.name"}, dtypes={"id": "int64"})
    assert_type(table, jolvan.Table)
    assert_type(table.n_rows, int)
    assert_type(table.names, list[str])
    assert table.dtypes == [("id", "int64"), ("repo", "str")]
    assert_type(table.bytes_covered, int | None)
    assert len(table) == 2
    assert "<table" in table._repr_html_()
    table.column("id")
    assert_type(table.to_dict(), "dict[str, numpy.ndarray[Any, Any] | list[Any]]")
    jolvan.table(EVENTS, "", ["id"], on_multi="first", limit=1).to_pandas()
    jolvan.table(EVENTS, "", ["id"]).to_polars()
    # pyarrow ships no type information: its objects are unknown to a strict checker.
    jolvan.table(EVENTS, "", ["id"], mode="pipelined").to_arrow()  # pyright: ignore[reportUnknownMemberType]
    capsule = jolvan.table(EVENTS, "", ["id"]).__arrow_c_stream__()
    assert_type(capsule, CapsuleType)

    grouped = jolvan.group_by(EVENTS, "", "repo.name", {"n": "count", "total": ("sum", "size")})
    assert grouped.n_rows == 2
    jolvan.group_by(EVENTS, "", {"repo": "repo.name"}, {"n": ("count",)}, max_groups=None)

    batches = jolvan.table_batches(EVENTS, "", ["id", "size"], batch_rows=1)
    assert_type(batches, "TableBatches")
    for chunk in batches:
        assert_type(chunk, jolvan.Table)
    jolvan.table_batches(EVENTS, "", ["id"]).__arrow_c_stream__(requested_schema=None)

    lines = jolvan.ndjson_lines(EVENTS, "", fields=["id"])
    assert_type(lines, "NdjsonLines")
    for line in lines:
        assert_type(line, bytes)
    assert jolvan.write_ndjson(EVENTS, os.path.join(folder, "out.ndjson.gz"), "") == 2
    assert jolvan.write_parquet(EVENTS, os.path.join(folder, "out.parquet"), "", ["id"],
                                compression="snappy") == 2
    assert jolvan.write_csv(EVENTS, os.path.join(folder, "out.csv"), "", ["id"],
                            include_header=False) == 2


def profiles() -> None:
    description = jolvan.describe(EVENTS, limit_bytes=None, distinct_cap=10)
    assert_type(description, "Description")
    assert_type(description.max_depth, int)
    assert_type(description.bytes_scanned, int)
    stats = description.paths()["repo.name"]
    assert_type(stats["count"], int)
    assert_type(stats["distinct"], int | None)
    assert_type(stats["types"], dict[str, int])
    assert len(description) == 5
    assert "<table" in description._repr_html_()


def failures() -> None:
    try:
        jolvan.Query(b'{"a": [1, 2', "a[*]", "count").result()
        raise AssertionError("a truncated source raises Incomplete")
    except _errors.Incomplete as error:
        assert_type(error.offset, int)
        partial = error.recover()
        assert_type(partial, list[jolvan.QueryResult])
        assert partial[0].count() == 2
    try:
        jolvan.Query(b'{"a": ]', "a", "count").result()
        raise AssertionError("malformed JSON raises Corrupted")
    except _errors.Corrupted as error:
        assert_type(error.message, str)


def diagnostics() -> None:
    exported, released = jolvan._arrow_export_counters()
    assert_type(exported, int)
    assert released <= exported
    assert jolvan._active_kernel() in ("neon", "avx512", "avx2", "scalar")
    assert Decimal("1") == 1


def main() -> None:
    queries()
    pull_iterators()
    with tempfile.TemporaryDirectory() as folder:
        tables(folder)
    profiles()
    failures()
    diagnostics()


if __name__ == "__main__":
    main()
