"""jolvan.dask on a real LocalCluster with two worker processes: merged queries over many files
against one local Query over the same files read as one stream, and dataframes with one
partition per file against the files read with Python's json module."""

import functools
import json
import math
import operator
import pathlib
import pickle
import subprocess
import sys

import pandas
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import jolvan  # noqa: E402
import jolvan.dask as jdask  # noqa: E402
from jolvan import _errors  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "data" / "corpus"
sys.path.insert(0, str(ROOT / "examples"))
from sample_events import write_events  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def event_parts(tmp_path_factory):
    """Three NDJSON parts of generated GitHub-style events (different seeds)."""
    folder = tmp_path_factory.mktemp("events")
    for seed in range(3):
        write_events(folder / f"part-{seed}.ndjson", 120_000, seed=seed)
    return sorted(folder.glob("part-*.ndjson"))


@pytest.fixture(scope="module")
def amazon_parts(tmp_path_factory):
    """The amazon corpus split into three NDJSON files of whole lines."""
    folder = tmp_path_factory.mktemp("amazon")
    lines = (CORPUS / "amazon_cellphones.ndjson").read_bytes().splitlines(keepends=True)
    third = len(lines) // 3
    for i, chunk in enumerate((lines[:third], lines[third:2 * third], lines[2 * third:])):
        (folder / f"amazon-{i}.ndjson").write_bytes(b"".join(chunk))
    return sorted(folder.glob("*.ndjson"))


def one_stream(paths):
    return b"\n".join(pathlib.Path(p).read_bytes() for p in paths)


EXACT = ("count", "count_unique", "exists", "min", "max", "types", "agg_skipped")
FLOATING = ("sum", "mean", "product")


def mode_key(result):
    mode = result.mode()
    return None if mode is None else sorted(json.dumps(entry, default=str) for entry in mode)


def assert_same_answers(merged, local, exact_floats=True):
    for name in EXACT:
        assert getattr(merged, name)() == getattr(local, name)(), name
    if merged.min() is not None:
        assert math.copysign(1, merged.min()) == math.copysign(1, local.min())
    for name in FLOATING:
        expected = getattr(local, name)()
        if exact_floats or expected is None:
            assert getattr(merged, name)() == expected, name
        else:
            assert getattr(merged, name)() == pytest.approx(expected, rel=1e-12), name
    assert mode_key(merged) == mode_key(local)
    assert (merged.is_partial, merged.bytes_covered) == (False, None)
    try:
        expected = local.value_counts()
    except TypeError:
        with pytest.raises(TypeError):
            merged.value_counts()
    else:
        assert merged.value_counts() == expected
    if exact_floats:
        assert repr(merged).removeprefix("MergedResult") == repr(local).removeprefix("QueryResult")


ALL_MERGEABLE = ["count", "count_unique", "value_counts", "exists", "min", "max", "sum", "mean",
                 "product", "mode", "types", "values", "values_unique"]


def test_importing_jolvan_does_not_import_dask():
    code = "import sys, jolvan; assert 'dask' not in sys.modules and 'distributed' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)


# ---- query ----------------------------------------------------------------------------------

def test_integer_queries_over_event_parts_equal_one_local_query_exactly(client, event_parts):
    queries = {
        "payload.size": ALL_MERGEABLE,
        "actor.id": ["count", "count_unique", "sum", "mean", "min", "max", "types"],
        "repo.name": ["count_unique", "value_counts", "mode", "exists"],
        "type": ["value_counts"],
        "payload.commits[*].author": ["count_unique", "count"],  # objects as distinct values
        "nothing.here": ["exists", "mode", "min", "sum", "mean"],
    }
    queries["payload.size"] = [a for a in ALL_MERGEABLE if a != "product"]
    merged = jdask.query([str(p) for p in event_parts], queries, client=client)
    local = jolvan.Query(one_stream(event_parts), queries)
    assert merged.sources == [str(p.resolve()) for p in event_parts]
    assert merged.queries == local.queries and merged.accumulators == local.accumulators
    for text in queries:
        assert_same_answers(merged.result(text), local.result(0, text))
    assert merged.result("payload.commits[*].author").count_unique() > 1


def test_decimal_sums_are_the_per_file_sums_added_in_file_order(client, amazon_parts):
    queries = {"[5]": ALL_MERGEABLE, "[7]": ["sum", "mean", "product", "min", "max"],
               "[1]": ["value_counts", "mode", "count_unique"]}
    merged = jdask.query(str(amazon_parts[0].parent / "amazon-*.ndjson"), queries, client=client)
    assert merged.n_sources == 3
    per_file = [jolvan.Query(str(path), queries) for path in amazon_parts]
    local = jolvan.Query(one_stream(amazon_parts), queries)
    for text in queries:
        result = merged.result(text)
        assert_same_answers(result, local.result(0, text), exact_floats=False)
        for name in ("sum", "product"):
            if getattr(result, name)() is not None:
                folded = functools.reduce(operator.add if name == "sum" else operator.mul,
                                          [getattr(q.result(0, text), name)() for q in per_file])
                assert getattr(result, name)() == folded


def test_json_documents_of_the_corpus_merge_like_one_stream(client):
    files = sorted(CORPUS.glob("*.json"))
    queries = {"(*|[*])*.id": ["count", "count_unique", "min", "max", "types", "mode"],
               "(*|[*])*.text": ["count_unique", "exists"]}
    merged = jdask.query(str(CORPUS / "*.json"), queries, client=client)
    assert merged.sources == [str(f) for f in files]
    local = jolvan.Query(one_stream(files), queries)
    for text in queries:
        assert_same_answers(merged.result(text), local.result(0, text), exact_floats=False)


@pytest.mark.parametrize("parts, text", [
    ([b'{"v": 0}', b'{"v": -0}'], "v"),                    # equal extremes: the later one stays
    ([b'{"v": 1}\n{"v": true}', b'{"v": 1.0}\n{"v": "1"}'], "v"),  # true and 1 differ
    ([b'{"v": [1, {"a": 1, "b": 2}]}', b'{"v": [1, {"b": 2, "a": 1}]}\n{"v": {}}'], "v"),
    ([b'{"v": "x"}', b'{"w": 1}', b'{"v": 2.5}\n{"v": null}'], "v"),  # skipped non-numbers
    ([b'{"w": 1}', b'{"w": 2}'], "v"),                      # no match at all
])
def test_edge_values_merge_like_one_stream(client, tmp_path, parts, text):
    paths = []
    for i, part in enumerate(parts):
        paths.append(tmp_path / f"{i}.ndjson")
        paths[-1].write_bytes(part)
    merged = jdask.query(paths, text, ALL_MERGEABLE, client=client).result()
    assert_same_answers(merged, jolvan.Query(one_stream(paths), text, ALL_MERGEABLE).result())


def test_merged_results_pickle_and_read_back_like_query_results(client, amazon_parts):
    merged = jdask.query(amazon_parts, ["[5]", "[5]"], ["count", "max"], client=client)
    again = pickle.loads(pickle.dumps(merged))
    assert again.result(-1).count() == again.result(0).count() == 793
    with pytest.raises(ValueError, match="is ambiguous"):
        merged.result("[5]")
    with pytest.raises(KeyError, match=r'no query named "\[9\]"'):
        merged.result("[9]")
    with pytest.raises(IndexError, match=r"no query 2 \(2 queries\)"):
        merged.result(2)
    with pytest.raises(TypeError, match="got bool"):
        merged.result(True)


def test_use_float_gives_floats_for_decimal_values(client, tmp_path):
    path = tmp_path / "decimals.ndjson"
    path.write_text('{"v": 1.5}\n{"v": 1.5}\n{"v": 2}\n')
    result = jdask.query(path, "v", "mode", client=client, use_float=True).result()
    assert result.mode() == [[1.5, 2]] and isinstance(result.mode()[0][0], float)


def test_streams_bound_to_a_list_cannot_be_merged(client, amazon_parts):
    for accumulator in (jolvan.Values(into=[]), jolvan.ValuesUnique(into=[], numeric=True)):
        with pytest.raises(ValueError, match=r"\(into=\.\.\.\) cannot be merged across a cluster"):
            jdask.query(amazon_parts, "[5]", ["count", accumulator], client=client)


def test_invalid_queries_and_sources_raise_before_anything_runs(client, amazon_parts, tmp_path):
    with pytest.raises(ValueError, match='unknown accumulator "median"'):
        jdask.query(amazon_parts, "[5]", "median", client=client)
    with pytest.raises(ValueError, match="accumulators is required"):
        jdask.query(amazon_parts, "[5]", client=client)
    with pytest.raises(ValueError, match="failed to compile query"):
        jdask.query(amazon_parts, "a..b", "count", client=client)
    with pytest.raises(ValueError, match="not a readable file"):
        jdask.query(tmp_path / "missing.ndjson", "a", "count", client=client)
    for source in ('{"a": 1}', b'{"a": 1}', jolvan.Source(str(amazon_parts[0]))):
        with pytest.raises(ValueError, match="must be a path, a glob or a URL"):
            jdask.query(source, "a", "count", client=client)


@pytest.mark.parametrize("text, error, message", [
    (b'{"a": 1}\n{"a": ]\n', _errors.Corrupted, "is malformed: malformed JSON at byte"),
    (b'{"a": 1}\n{"a": [1, 2', _errors.Incomplete, "ended early: input ended at byte"),
])
def test_a_failed_file_raises_its_failure_naming_the_file(client, tmp_path, amazon_parts, text,
                                                          error, message):
    bad = tmp_path / "bad.ndjson"
    bad.write_bytes(text)
    with pytest.raises(error, match=message) as raised:
        jdask.query([amazon_parts[0], bad, amazon_parts[1]], "a", "count", client=client)
    assert str(raised.value).startswith(f'source 1 ("{bad}") ')
    assert raised.value.offset > 0 and raised.value.recover() == []


def test_no_file_gives_the_results_of_an_empty_input(client, tmp_path):
    merged = jdask.query(str(tmp_path / "*.ndjson"), "a", ["count", "sum", "min"], client=client)
    assert merged.n_sources == 0
    assert repr(merged.result()) == "MergedResult(count=0, exists=False, sum=0)"


# ---- read_table -----------------------------------------------------------------------------

EVENT_COLUMNS = {"id": "id", "type": "type", "repo": "repo.name", "size": "payload.size",
                 "public": "public", "created": "created_at"}


def json_column(paths, path):
    """One column of the NDJSON files, read with Python's json module."""
    values = []
    for file in paths:
        for line in pathlib.Path(file).read_text().splitlines():
            value = json.loads(line)
            for key in path.split("."):
                value = value.get(key) if isinstance(value, dict) else None
            values.append(value)
    return values


def test_read_table_has_one_partition_per_file_and_the_files_rows(client, event_parts):
    frame = jdask.read_table(str(event_parts[0].parent / "part-*.ndjson"), "", EVENT_COLUMNS,
                             dtypes={"created": "timestamp"})
    assert frame.npartitions == len(event_parts)
    assert list(frame.columns) == list(EVENT_COLUMNS)
    computed = client.compute(frame).result()
    assert len(computed) == sum(len(p.read_text().splitlines()) for p in event_parts)
    # payload.size is missing from most events: a nullable integer column in every partition.
    assert str(computed["size"].dtype) == "Int64"
    for name in ("id", "type", "repo", "size", "public"):
        got = [None if pandas.isna(value) else value
               for value in computed[name].astype(object).tolist()]
        assert got == json_column(event_parts, EVENT_COLUMNS[name]), name
    created = computed["created"].dt.strftime("%Y-%m-%dT%H:%M:%SZ").tolist()
    assert created == json_column(event_parts, "created_at")
    partition = client.compute(frame.get_partition(1)).result()
    assert len(partition) == len(event_parts[1].read_text().splitlines())


def test_read_table_partitions_take_the_first_files_types(client, tmp_path):
    (tmp_path / "a.ndjson").write_text('{"n": 1, "ok": true}\n{"n": 2, "ok": false}\n')
    (tmp_path / "b.ndjson").write_text('{"n": 3}\n{"ok": true}\n')
    frame = jdask.read_table(tmp_path / "*.ndjson", "", ["n", "ok"])
    assert [str(t) for t in frame.dtypes] == ["Int64", "boolean"]
    computed = client.compute(frame).result()
    assert [str(t) for t in computed.dtypes] == ["Int64", "boolean"]
    assert computed["n"].tolist()[:3] == [1, 2, 3] and computed["n"].isna().tolist()[3]


def test_read_table_names_the_file_whose_column_does_not_fit(client, tmp_path):
    (tmp_path / "a.ndjson").write_text('{"n": 1}\n')
    (tmp_path / "b.ndjson").write_text('{"n": "many"}\n')
    frame = jdask.read_table(sorted(tmp_path.glob("*.ndjson")), "", ["n"])
    with pytest.raises(ValueError, match=r'column "n" of ".*b\.ndjson" holds .* declare the column'):
        client.compute(frame).result()


def test_read_table_refuses_what_it_cannot_read(tmp_path):
    with pytest.raises(ValueError, match="no file matches"):
        jdask.read_table(str(tmp_path / "*.ndjson"), "", ["a"])
    (tmp_path / "a.ndjson").write_text('{"a": 1}\n')
    with pytest.raises(ValueError, match="columns must be a"):
        jdask.read_table(tmp_path / "a.ndjson", "", "a")
