"""write_parquet() and write_csv() over one source scanned in parallel byte ranges (mode left to
the run, two threads or more, no limit, a plain file or bytes of NDJSON) write the serial file:
the same rows in the same order, the same row groups of batch_rows rows, each batch typed on its
own as the serial run types it (so drift between batches is cast or refused as it is there), and
the same error after the same batches. The serial run is mode="batched" (never split); the json
module checks the values. JOLVAN_RANGE_BYTES makes ranges tiny, so that small inputs split into
many ranges."""

import json
import os
import random

import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest

import jolvan
from jolvan import _errors


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def records(count, seed=0, drift_from=None, twice_from=None):
    """Rows whose "v" is an integer (from `drift_from` on, now and then a float or null), with
    now and then a row spread over several lines or (from `twice_from` on) a row whose "tags"
    appears twice."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        v = i
        if drift_from is not None and i >= drift_from:
            v = rng.choice([i, i + 0.5, None])
        record = {"id": i, "name": "n\u00e9,\"%d\"" % rng.randrange(9), "v": v,
                  "ok": rng.random() < 0.5}
        if rng.random() < 0.3:
            record["tags"] = ["t%d" % rng.randrange(4) for _ in range(rng.randrange(3))]
        text = json.dumps(record, indent=2 if rng.random() < 0.05 else None)
        if twice_from is not None and i >= twice_from and rng.random() < 0.1:
            text = text[:-1] + ', "tags": 1}'
        lines.append(text)
    return ("\n".join(lines) + "\n").encode()


COLUMNS = {"id": "id", "name": "name", "v": "v", "ok": "ok", "tag": "tags[0]"}


def outcome(call, source, path, **kwargs):
    try:
        result = call(source, str(path), "", kwargs.pop("columns", COLUMNS), **kwargs)
    except (_errors.Incomplete, _errors.Corrupted, ValueError, OSError) as error:
        result = (type(error), str(error), getattr(error, "offset", None))
    return result, path.read_bytes() if path.exists() else None


def serial_and_split(call, tmp_path, source, suffix, **kwargs):
    serial = outcome(call, source, tmp_path / ("serial" + suffix),
                     **{"mode": "batched", **kwargs})
    split = outcome(call, source, tmp_path / ("split" + suffix), **kwargs)
    return serial, split


def row_groups(path):
    metadata = pq.ParquetFile(path).metadata
    return [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]


@pytest.mark.parametrize("batch_rows", [1, 37, 65536])
def test_parquet_files_are_the_serial_files(tiny_ranges, tmp_path, batch_rows):
    source = records(600, seed=batch_rows)
    path = tmp_path / "events.ndjson"
    path.write_bytes(source)
    for given in (source, str(path)):
        serial, split = serial_and_split(jolvan.write_parquet, tmp_path, given, ".parquet",
                                         batch_rows=batch_rows)
        assert split[0] == serial[0] == 600
        serial_file, split_file = tmp_path / "serial.parquet", tmp_path / "split.parquet"
        assert row_groups(split_file) == row_groups(serial_file)
        assert pq.read_schema(split_file) == pq.read_schema(serial_file)
        assert split == serial
    expected = [json.loads(line) for line in
                jolvan.ndjson_lines(source, "", fields=list(COLUMNS.values()))]
    table = pq.read_table(tmp_path / "split.parquet").to_pydict()
    assert table["id"] == [row["id"] for row in expected]
    assert table["name"] == [row["name"] for row in expected]
    assert table["v"] == [row["v"] for row in expected]


@pytest.mark.parametrize("kwargs", [{}, {"include_header": False}, {"dtypes": {"v": "float64?"}}])
def test_csv_files_are_the_serial_files(tiny_ranges, tmp_path, kwargs):
    source = records(500, seed=3, drift_from=250)
    serial, split = serial_and_split(jolvan.write_csv, tmp_path, source, ".csv", batch_rows=40,
                                     **kwargs)
    assert split == serial
    assert split[0] == 500
    read = pa_csv.read_csv(tmp_path / "split.csv", read_options=pa_csv.ReadOptions(
        autogenerate_column_names=not kwargs.get("include_header", True)))
    assert read.num_rows == 500


def big(count, value):
    """Rows of about 120 bytes, so that a few MiB hold several of the serial run's 1 MiB
    buffers (a batch ends at the first end of a buffer where it holds batch_rows rows)."""
    return b"".join(b'{"id": %d, "v": %s, "pad": "%s"}\n' % (i, value(i), b"x" * (i % 150))
                    for i in range(count))


@pytest.mark.parametrize("case", ["whole floats are cast", "fractions are refused",
                                  "a late error", "a late shape error"])
def test_types_are_decided_per_batch_as_in_the_serial_run(tmp_path, monkeypatch, case):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "200000")
    source = {
        "whole floats are cast": big(50000, lambda i: b"%d" % i if i < 20000 else b"%d.0" % i),
        "fractions are refused": big(50000, lambda i: b"%d" % i if i < 20000 else b"%d.5" % i),
        "a late error": big(50000, lambda i: b"%d" % i) + b'{"id": ]\n',
        "a late shape error": big(50000, lambda i: b'%d, "w": [1, 2]' % i if i == 31000
                                  else b"%d" % i),
    }[case]
    path = tmp_path / "big.ndjson"
    path.write_bytes(source)
    for call, suffix in ((jolvan.write_parquet, ".parquet"), (jolvan.write_csv, ".csv")):
        for batch_rows in (3000, 20000):
            # Bytes are read in slices of 4 MiB, files in buffers of 1 MiB.
            for given in (source, str(path)):
                serial, split = serial_and_split(call, tmp_path, given, suffix,
                                                 batch_rows=batch_rows,
                                                 columns={"id": "id", "v": "v", "w": "w[*]"})
                assert split == serial
    if case == "whole floats are cast":
        assert row_groups(tmp_path / "serial.parquet")[0] >= 3000
        assert len(row_groups(tmp_path / "serial.parquet")) > 1
        table = pq.read_table(tmp_path / "split.parquet")
        assert table.column("v").to_pylist() == list(range(50000))
    else:
        failed, _ = outcome(jolvan.write_parquet, str(path), tmp_path / "check.parquet",
                            batch_rows=3000, columns={"id": "id", "v": "v", "w": "w[*]"})
        assert isinstance(failed, tuple)


def failing_sources():
    good = records(400, seed=5)
    middle = good.index(b"\n", len(good) // 2) + 1
    return {
        "truncated": good[:-9],
        "stray close": good[:middle] + b"]" + good[middle:],
        "inside a spread value": good[:middle] + b'{\n"v": [\n{"a":\n1}\n,\n2 3]\n}\n'
                                 + good[middle:],
        "twice": records(400, seed=6, twice_from=300),
        "declared": good.replace(b'"v": 350', b'"v": "x"'),
    }


@pytest.mark.parametrize("case", list(failing_sources()))
@pytest.mark.parametrize("call,suffix", [(jolvan.write_parquet, ".parquet"),
                                         (jolvan.write_csv, ".csv")])
def test_failures_come_after_the_serial_batches(tiny_ranges, tmp_path, case, call, suffix):
    source = failing_sources()[case]
    serial, split = serial_and_split(call, tmp_path, source, suffix, batch_rows=30,
                                     columns={"id": "id", "v": "v", "tags": "tags"},
                                     dtypes={"v": "int64?"})
    assert isinstance(serial[0], tuple), serial[0]
    assert split == serial


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_disk_fails_as_in_the_serial_run(tiny_ranges):
    source = records(3000, seed=8)
    for call in (jolvan.write_parquet, jolvan.write_csv):
        outcomes = []
        for mode in ("batched", None):
            try:
                call(source, "/dev/full", "", COLUMNS, batch_rows=100, mode=mode)
                outcomes.append(None)
            except OSError as error:
                outcomes.append((type(error), str(error)))
        assert outcomes[0] == outcomes[1]
        assert outcomes[0] is not None


def test_a_limit_or_a_named_mode_is_never_split(tiny_ranges, tmp_path):
    source = records(300, seed=4)
    for kwargs in ({"limit": 77}, {"mode": "pipelined"}):
        serial, split = serial_and_split(jolvan.write_parquet, tmp_path, source, ".parquet",
                                         batch_rows=20, **kwargs)
        assert split == serial
