"""write_ndjson() and ndjson_lines(): whole rows byte for byte, projected rows, argument checks in
order, gzip and zstd output read back by independent readers, limits, failures midway and the
thread binding of NdjsonLines."""

import gzip
import inspect
import io
import json
import os
import pathlib
import threading

import pytest
import zstandard

import jolvan
from jolvan import _errors

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "data" / "corpus"
FIELDS_FORM = ("fields= must be a {name: path} dict, a list of paths, or None to re-emit whole "
               "rows")
EMPTY_FIELDS = ("invalid input: fields= must name at least one field (or omit it to re-emit "
                "whole rows)")


def lines_of(source, rows, **kwargs):
    return list(jolvan.ndjson_lines(source, rows, **kwargs))


def written(tmp_path, source, rows, name="out.ndjson", **kwargs):
    path = tmp_path / name
    count = jolvan.write_ndjson(source, str(path), rows, **kwargs)
    return count, read_back(path)


def read_back(path):
    raw = pathlib.Path(path).read_bytes()
    name = str(path).lower()
    if name.endswith(".gz"):
        return gzip.decompress(raw)
    if name.endswith(".zst") or name.endswith(".zstd"):
        return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(raw)).read()
    return raw


# ---- Surface ----------------------------------------------------------------------------------

def test_signatures_and_registration():
    assert str(inspect.signature(jolvan.write_ndjson)) == (
        "(source, path, rows, *, fields=None, on_multi='error', limit=None, mode=None)")
    assert str(inspect.signature(jolvan.ndjson_lines)) == (
        "(source, rows, *, fields=None, on_multi='error', limit=None, mode=None)")
    names = jolvan.__all__
    order = ["table", "write_ndjson", "ndjson_lines", "table_batches", "write_parquet",
             "write_csv", "_arrow_export_counters", "_active_kernel"]
    positions = [names.index(name) for name in order]
    assert positions == sorted(positions)
    assert not hasattr(jolvan, "NdjsonLines")
    iterator = jolvan.ndjson_lines(b"{}", "")
    assert type(iterator).__name__ == "NdjsonLines"
    assert "ndjson_lines()" in type(iterator).__doc__
    with pytest.raises(TypeError):
        type(iterator)()
    assert iter(iterator) is iterator


# ---- Whole rows -------------------------------------------------------------------------------

@pytest.mark.parametrize("source, rows, expected", [
    (b'{"events": [{"a": 1, "b": [1, 2]}, {"c": "x"}]}', "events[*]",
     [b'{"a": 1, "b": [1, 2]}', b'{"c": "x"}']),
    (b'{"events": [\n  {\n    "a": 1,\n    "b": [1, 2]\n  }\n]}', "events[*]",
     [b'{"a":1,"b":[1,2]}']),
    (b'[{ "s": "x y"\n}]', "[*]", [b'{"s":"x y"}']),
    (b'[{"t": "a\tb",\n"u": 1}]', "[*]", [b'{"t":"a\\tb","u":1}']),
    (b'[{"n": [12345678901234567890, 1.50, 1E3, "\\u00e9"]}]', "[*]",
     [b'{"n": [12345678901234567890, 1.50, 1E3, "\\u00e9"]}']),
    (b'{"items": [1, "a", {"k": null}]}', "items[*]", [b"1", b'"a"', b'{"k": null}']),
    (b'{"a": 1}\n{"a": 2}\n', "", [b'{"a": 1}', b'{"a": 2}']),
])
def test_whole_rows(tmp_path, source, rows, expected):
    assert lines_of(source, rows) == expected
    count, content = written(tmp_path, source, rows)
    assert count == len(expected)
    assert content == b"".join(line + b"\n" for line in expected)


def test_whole_rows_of_the_corpus_equal_their_source_rows(tmp_path):
    # One-line rows come out as their own bytes; every line parses back to its source row.
    source = CORPUS / "amazon_cellphones.ndjson"
    source_lines = [line for line in source.read_bytes().split(b"\n") if line.strip()]
    count, content = written(tmp_path, str(source), "")
    out_lines = content.split(b"\n")[:-1]
    assert count == len(source_lines) == len(out_lines)
    assert out_lines == [line.rstrip(b"\r").strip(b" \t") for line in source_lines]
    assert lines_of(str(source), "") == out_lines


@pytest.mark.parametrize("name, rows, select", [
    ("twitter.json", "statuses[*]", lambda doc: doc["statuses"]),
    ("citm_catalog.json", "performances[*]", lambda doc: doc["performances"]),
    ("github_events.json", "[*]", lambda doc: doc),
    ("canada.json", "features[*].geometry.coordinates[*]",
     lambda doc: [ring for f in doc["features"] for ring in f["geometry"]["coordinates"]]),
])
def test_pretty_printed_rows_round_trip_through_json(tmp_path, name, rows, select):
    # The json module is the oracle: every written line parses to the row it came from.
    path = CORPUS / name
    expected = select(json.loads(path.read_text(encoding="utf-8")))
    count, content = written(tmp_path, str(path), rows, name="out.ndjson.gz")
    out_lines = content.split(b"\n")
    assert out_lines[-1] == b""
    assert count == len(out_lines) - 1 == len(expected) > 0
    assert [json.loads(line) for line in out_lines[:-1]] == expected
    assert all(b"\r" not in line for line in out_lines)


def test_rows_across_buffer_boundaries(tmp_path):
    # Rows of ~3 MB spread over lines, cut anywhere by 1 MiB buffers, each on one line.
    rows = [{"i": i, "text": "x" * 1_500_000, "list": list(range(100))} for i in range(3)]
    source = ("[\n" + ",\n".join(json.dumps(r, indent=2) for r in rows) + "\n]").encode()
    for mode in ("batched", "pipelined"):
        lines = lines_of(source, "[*]", mode=mode)
        assert [json.loads(line) for line in lines] == rows
        assert all(b"\n" not in line for line in lines)


# ---- Projected rows ---------------------------------------------------------------------------

@pytest.mark.parametrize("source, fields, kwargs, expected", [
    (b'{"id": 7}\n{"id": null, "user": {"name": "A"}}\n{"x": 1}\n',
     {"id": "id", "name": "user.name"}, {}, [b'{"id":7}', b'{"id":null,"name":"A"}', b"{}"]),
    (b'{"a": 12345678901234567890, "b": 1.50, "c": 1E3, "d": "\\u00e9\\/"}',
     ["a", "b", "c", "d"], {},
     ['{"a":12345678901234567890,"b":1.50,"c":1E3,"d":"\u00e9/"}'.encode()]),
    (b'{"tags": ["a", "b"]}', ["tags[*]"], {"on_multi": "list"}, [b'{"tags[*]":["a","b"]}']),
    (b'{"tags": ["a", "b"]}', ["tags[*]"], {"on_multi": "last"}, [b'{"tags[*]":"b"}']),
    (b'{"items": [1, "a", {"k": null}]}', ["k"], {}, [b'{"k":null}']),
])
def test_projected_rows(tmp_path, source, fields, kwargs, expected):
    rows = "items[*]" if b"items" in source else ""
    assert lines_of(source, rows, fields=fields, **kwargs) == expected
    count, content = written(tmp_path, source, rows, fields=fields, **kwargs)
    assert count == len(expected)
    assert content == b"".join(line + b"\n" for line in expected)


def test_projected_rows_of_the_corpus_match_table(tmp_path):
    source = str(CORPUS / "github_events.json")
    fields = {"id": "id", "login": "actor.login", "repo": "repo.name", "size": "payload.size"}
    table = jolvan.table(source, "[*]", fields).to_dict()
    count, content = written(tmp_path, source, "[*]", fields=fields, name="p.zst")
    parsed = [json.loads(line) for line in content.splitlines()]
    assert count == len(parsed) == len(table["id"])
    for name in fields:
        assert [row.get(name) for row in parsed] == list(table[name])


def test_a_field_matching_several_times_is_a_shape_error(tmp_path):
    with pytest.raises(ValueError, match=r"^data does not fit the requested shape: .*\"tags\[\*\]\""):
        lines_of(b'{"tags": ["a", "b"]}', "", fields=["tags[*]"])
    path = tmp_path / "shape.ndjson"
    with pytest.raises(ValueError, match=r"tags\[\*\]"):
        jolvan.write_ndjson(b'{"tags": ["a", "b"]}', str(path), "", fields=["tags[*]"])
    assert path.read_bytes() == b""


# ---- Argument checks --------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, message", [
    ({"fields": "id"}, ValueError, FIELDS_FORM),
    ({"fields": 5}, ValueError, FIELDS_FORM),
    ({"fields": ["a", 1]}, ValueError, FIELDS_FORM),
    ({"fields": []}, ValueError, EMPTY_FIELDS),
    ({"fields": {}}, ValueError, EMPTY_FIELDS),
    ({"fields": {1: "a"}}, TypeError, "a field name must be str, not int"),
    ({"fields": {"a": 2}}, TypeError, "a field path must be str, not int"),
    ({"fields": {"x": ""}}, ValueError,
     'invalid input: column "x" has an empty path; a column must be inside the row, not the '
     "row itself"),
    ({"on_multi": "all"}, ValueError,
     'on_multi must be "error", "first", "last" or "list", not "all"'),
    ({"on_multi": "all", "fields": None}, ValueError, "on_multi must be"),
    ({"mode": "fast"}, ValueError,
     "unknown mode \"fast\"; expected 'auto', 'pipelined', or 'batched'"),
    ({"limit": -1}, OverflowError, None),
    ({"limit": "3"}, TypeError, "limit"),
    ({"rows": 3}, TypeError, "rows"),
    ({"rows": "a["}, ValueError, 'failed to compile query "a[": '),
    ({"fields": ["a["]}, ValueError, "failed to compile query"),
])
def test_argument_checks(tmp_path, kwargs, error, message):
    arguments = {"rows": ""} | kwargs
    rows = arguments.pop("rows")
    for call in (lambda: jolvan.ndjson_lines(b'{"a": 1}', rows, **arguments),
                 lambda: jolvan.write_ndjson(b'{"a": 1}', str(tmp_path / "o.ndjson"), rows,
                                             **arguments)):
        with pytest.raises(error) as raised:
            call()
        if message is not None:
            assert message in str(raised.value)


def test_fields_form_is_checked_before_on_multi_and_the_source():
    with pytest.raises(ValueError, match="^fields= must be"):
        jolvan.ndjson_lines("/no/such/file.json", "", fields="x", on_multi="bad")
    with pytest.raises(ValueError, match="^on_multi must be"):
        jolvan.ndjson_lines("/no/such/file.json", "", on_multi="bad")


def test_several_sources_are_refused(tmp_path):
    with pytest.raises(ValueError, match=r"^table\(\) takes a single source, got 2"):
        jolvan.ndjson_lines([b"{}", b"{}"], "")


def test_output_file_errors(tmp_path):
    missing_dir = tmp_path / "missing" / "out.ndjson"
    with pytest.raises(ValueError) as raised:
        jolvan.write_ndjson(b'{"a": 1}', str(missing_dir), "")
    assert str(raised.value) == (
        f'cannot create "{missing_dir}": No such file or directory (os error 2)')
    # A source that names no file: refused before the output file exists.
    out = tmp_path / "never.ndjson"
    with pytest.raises(ValueError, match="^not a readable file: "):
        jolvan.write_ndjson(str(tmp_path / "absent.json"), str(out), "")
    assert not out.exists()
    # A rows path that does not parse: refused after the file was created, which stays empty.
    out = tmp_path / "bad_rows.ndjson"
    with pytest.raises(ValueError, match="^failed to compile query"):
        jolvan.write_ndjson(b'{"a": 1}', str(out), "a[")
    assert out.read_bytes() == b""


def test_write_failures_are_runtime_errors():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    source = b"".join(b'{"i": %d, "pad": "%s"}\n' % (i, b"x" * 100) for i in range(20000))
    with pytest.raises(RuntimeError, match=r"^error writing output: No space left on device"):
        jolvan.write_ndjson(source, "/dev/full", "")


# ---- Compression, limits, empty output --------------------------------------------------------

@pytest.mark.parametrize("name", ["OUT.NDJSON.GZ", "out.ndjson.zstd", "out.zst", "out.ndjson",
                                  "x.json"])
def test_output_compression_by_name(tmp_path, name):
    source = b"".join(b'{"i": %d}\n' % i for i in range(5000))
    count, content = written(tmp_path, source, "", name=name)
    assert count == 5000
    assert content == source
    raw = (tmp_path / name).read_bytes()
    if name.lower().endswith(".gz"):
        assert raw[:2] == b"\x1f\x8b"
    elif name.lower().endswith((".zst", ".zstd")):
        assert raw[:4] == b"\x28\xb5\x2f\xfd"
    else:
        assert raw == source


@pytest.mark.parametrize("name", ["empty.ndjson", "empty.gz", "empty.zst"])
def test_no_lines_leaves_an_empty_file_or_stream(tmp_path, name):
    count, content = written(tmp_path, b'{"a": 1}', "b", name=name)
    assert (count, content) == (0, b"")


@pytest.mark.parametrize("fields", [None, ["i"]])
def test_limit(tmp_path, fields):
    source = b"".join(b'{"i":%d}\n' % i for i in range(10))
    count, content = written(tmp_path, source, "", fields=fields, limit=3)
    assert count == 3
    assert content == b'{"i":0}\n{"i":1}\n{"i":2}\n'
    assert lines_of(source, "", fields=fields, limit=3) == content.split(b"\n")[:-1]
    # A limit of 0 is accepted and gives no line, in both modes.
    assert written(tmp_path, source, "", name="zero.ndjson", fields=fields, limit=0) == (0, b"")
    assert lines_of(source, "", fields=fields, limit=0) == []


def test_lines_equal_the_written_file(tmp_path):
    source = str(CORPUS / "twitter.json")
    count, content = written(tmp_path, source, "statuses[*]")
    assert lines_of(source, "statuses[*]") == content.split(b"\n")[:-1]
    assert count == 100


# ---- Failures ---------------------------------------------------------------------------------

def corrupt_after(rows, width):
    good = b"".join(b'{"id": "%s"}\n' % str(i).zfill(width).encode() for i in range(rows))
    return good, good + b'{"id": ]\n'


def test_whole_row_failure_keeps_every_line_finished_before_it(tmp_path):
    good, source = corrupt_after(30000, 100)
    for name in ("out.ndjson", "out.gz", "out.zst"):
        path = tmp_path / name
        with pytest.raises(_errors.Corrupted) as raised:
            jolvan.write_ndjson(source, str(path), "")
        assert raised.value.offset == len(good) + 7
        # Also the lines still in the line buffer, and a zstd frame is ended so it decodes.
        assert read_back(path) == good, name


def test_ndjson_lines_yields_the_rows_before_the_failure_then_raises():
    good, source = corrupt_after(100, 5)
    iterator = jolvan.ndjson_lines(source, "")
    taken = []
    with pytest.raises(_errors.Corrupted):
        for line in iterator:
            taken.append(line)
    assert taken == good.split(b"\n")[:-1]
    assert list(iterator) == []
    # Truncated input: Incomplete, after the complete rows.
    iterator = jolvan.ndjson_lines(b'{"a": 1}\n{"a": [2', "")
    assert next(iterator) == b'{"a": 1}'
    with pytest.raises(_errors.Incomplete, match="partial results are available"):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)


def test_projected_failure_loses_its_batch():
    _, source = corrupt_after(100, 5)
    iterator = jolvan.ndjson_lines(source, "", fields=["id"])
    with pytest.raises(_errors.Corrupted):
        next(iterator)
    assert list(iterator) == []


def test_file_like_sources_and_their_interrupts(tmp_path):
    source = b"".join(b'{"i": %d}\n' % i for i in range(1000))
    count, content = written(tmp_path, io.BytesIO(source), "")
    assert (count, content) == (1000, source)
    # A run that fails to start lets go of the file-like source without the lock held.
    with pytest.raises(ValueError, match="^failed to compile query"):
        jolvan.write_ndjson(io.BytesIO(source), str(tmp_path / "bad.ndjson"), "a[")
    with pytest.raises(ValueError, match="^invalid input: fields= must name"):
        jolvan.write_ndjson(io.BytesIO(source), str(tmp_path / "bad.ndjson"), "", fields=[])

    class Interrupting(io.RawIOBase):
        def readable(self):
            return True

        def read(self, size=-1):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        jolvan.write_ndjson(Interrupting(), str(tmp_path / "k.ndjson"), "")
    with pytest.raises(KeyboardInterrupt):
        next(jolvan.ndjson_lines(Interrupting(), ""))


# ---- Laziness and threads ---------------------------------------------------------------------

def test_whole_rows_step_a_buffer_at_a_time(tmp_path):
    path = tmp_path / "big.ndjson"
    path.write_bytes(b"".join(b'{"i": %d, "pad": "%s"}\n' % (i, b"x" * 200)
                              for i in range(50000)))
    iterator = jolvan.ndjson_lines(str(path), "", mode="batched")
    assert next(iterator) == b'{"i": 0, "pad": "%s"}' % (b"x" * 200)
    del iterator  # dropping an active iterator closes its source


def test_ndjson_lines_is_bound_to_its_thread():
    iterator = jolvan.ndjson_lines(b'{"a": 1}', "")
    errors = []

    def use():
        try:
            next(iterator)
        except BaseException as error:  # the internal error derives from BaseException
            errors.append(error)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    assert len(errors) == 1
    assert "NdjsonLines is unsendable, but sent to another thread" in str(errors[0])
    assert not isinstance(errors[0], Exception)
    assert next(iterator) == b'{"a": 1}'
