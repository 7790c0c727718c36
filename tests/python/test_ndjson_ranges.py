"""write_ndjson() over one source scanned in parallel byte ranges (mode left to the run, two
threads or more, no limit, a plain file or bytes of NDJSON) writes the serial file byte for byte
— whole rows and projected rows, plain, gzip and zstd output — and fails as the serial run fails:
the same error, and the same whole lines left in the file. The serial run is mode="batched"
(never split); the json module checks the lines themselves. JOLVAN_RANGE_BYTES makes ranges
tiny, so that small inputs split into many ranges."""

import gzip
import io
import json
import os
import random

import pytest
import zstandard

import jolvan
from jolvan import _errors


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def records(count, seed=0, twice_from=None):
    """Events with nested values, escapes, now and then a row spread over several lines, and
    (from row `twice_from` on) now and then a row whose "tags" appears twice."""
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"id": i, "name": "n\u00e9\n%d" % rng.randrange(9),
                  "payload": {"size": rng.choice([1, 2.5, None, "x", [1, 2]]),
                              "commits": [{"sha": "%x" % rng.getrandbits(32)}
                                          for _ in range(rng.randrange(3))]}}
        if rng.random() < 0.3:
            record["tags"] = ["t%d" % rng.randrange(4) for _ in range(rng.randrange(3))]
        text = json.dumps(record, indent=2 if rng.random() < 0.05 else None)
        if twice_from is not None and i >= twice_from and rng.random() < 0.1:
            text = text[:-1] + ', "tags": 1}'
        lines.append(text)
    return ("\n".join(lines) + "\n").encode()


def values_of(text):
    """Every top-level value of `text`, by the json module."""
    decoder, values, at = json.JSONDecoder(), [], 0
    text = text.decode()
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at == len(text):
            return values
        value, at = decoder.raw_decode(text, at)
        values.append(value)


def outcome(source, path, rows, **kwargs):
    """The count or the error (type, message, offset), and the file's raw bytes."""
    try:
        result = jolvan.write_ndjson(source, str(path), rows, **kwargs)
    except (_errors.Incomplete, _errors.Corrupted, ValueError, RuntimeError) as error:
        result = (type(error), str(error), getattr(error, "offset", None))
    return result, path.read_bytes()


def serial_and_split(tmp_path, source, rows, name="out.ndjson", **kwargs):
    serial = outcome(source, tmp_path / ("serial." + name), rows, **{"mode": "batched", **kwargs})
    split = outcome(source, tmp_path / ("split." + name), rows, **kwargs)
    return serial, split


def decoded(name, raw):
    if name.endswith(".gz"):
        return gzip.decompress(raw)
    if name.endswith(".zst"):
        return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(raw)).read()
    return raw


CASES = [
    ("", {}),
    ("payload.commits[*]", {}),
    ("", {"fields": {"id": "id", "size": "payload.size", "sha": "payload.commits[0].sha"}}),
    ("", {"fields": ["tags[*]", "name"], "on_multi": "list"}),
    ("", {"fields": {"tag": "tags[*]"}, "on_multi": "last"}),
]


@pytest.mark.parametrize("name", ["out.ndjson", "out.gz", "out.zst"])
@pytest.mark.parametrize("rows,kwargs", CASES)
def test_the_split_file_is_the_serial_file(tiny_ranges, tmp_path, name, rows, kwargs):
    source = records(400, seed=len(rows))
    path = tmp_path / "events.ndjson"
    path.write_bytes(source)
    for given in (source, str(path)):
        serial, split = serial_and_split(tmp_path, given, rows, name=name, **kwargs)
        assert split == serial
    count, raw = split
    lines = decoded(name, raw).split(b"\n")
    assert lines[-1] == b"" and len(lines) - 1 == count
    events = values_of(source)
    if rows == "" and not kwargs:
        assert [json.loads(line) for line in lines[:-1]] == events
    if rows == "payload.commits[*]":
        assert [json.loads(line) for line in lines[:-1]] == [
            commit for event in events for commit in event["payload"]["commits"]]
    if "fields" in kwargs and isinstance(kwargs["fields"], dict) and "id" in kwargs["fields"]:
        assert [json.loads(line)["id"] for line in lines[:-1]] == [e["id"] for e in events]


def test_large_writes_cross_the_line_buffer_the_same_way(tmp_path, monkeypatch):
    """Several MiB of lines: the sink's writes, and so the compressed bytes, are the serial
    ones."""
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "300000")
    source = b"".join(b'{"i": %d, "pad": "%s"}\n' % (i, b"x" * (i % 300)) for i in range(40000))
    for name in ("out.ndjson", "out.gz", "out.zst"):
        for kwargs in ({}, {"fields": ["pad", "i"]}):
            serial, split = serial_and_split(tmp_path, source, "", name=name, **kwargs)
            assert split == serial
            assert split[0] == 40000


def failing_sources():
    good = records(300, seed=5)
    middle = good.index(b"\n", len(good) // 2) + 1
    late = good.index(b"\n", len(good) * 4 // 5) + 1
    return {
        "truncated": good[:-9],
        "stray close": good[:middle] + b"]" + good[middle:],
        "missing colon": good[:middle] + b'{"id" 1}\n' + good[middle:],
        "inside a spread value": good[:late] + b'{\n"v": [\n{"a":\n1}\n,\n2 3]\n}\n' + good[late:],
        "twice": records(300, seed=6, twice_from=200),
    }


@pytest.mark.parametrize("name", ["out.ndjson", "out.gz", "out.zst"])
@pytest.mark.parametrize("case", list(failing_sources()))
@pytest.mark.parametrize("rows,kwargs", CASES[:3] + [("", {"fields": ["id", "tags"]})])
def test_failures_leave_the_serial_lines(tiny_ranges, tmp_path, name, case, rows, kwargs):
    source = failing_sources()[case]
    serial, split = serial_and_split(tmp_path, source, rows, name=name, **kwargs)
    assert split == serial
    # The lines left are whole (the scan does not check every token, so a row it let through is
    # copied as it stands), and the compressed stream is ended so that it decodes.
    text = decoded(name, split[1])
    assert text == b"" or text.endswith(b"\n")
    for line in text.splitlines():
        try:
            json.loads(line)
        except ValueError:
            assert line in source


def test_failures_report_the_offset_of_the_serial_run(tiny_ranges, tmp_path):
    good = records(300, seed=9)
    source = good + b'{"id": ]\n'
    (error, message, offset), content = outcome(source, tmp_path / "out.ndjson", "")
    assert error is _errors.Corrupted
    assert offset == len(good) + 7
    assert [json.loads(line) for line in content.splitlines()] == values_of(good)
    assert content.count(b"\n") == len(values_of(good))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("kwargs", [{}, {"fields": ["id"]}])
def test_a_full_disk_is_the_serial_output_error(tiny_ranges, kwargs):
    for source in (records(300, seed=2), failing_sources()["stray close"],
                   b"".join(b'{"i": %d, "pad": "%s"}\n' % (i, b"x" * 100) for i in range(20000))):
        outcomes = []
        for mode in ("batched", None):
            try:
                jolvan.write_ndjson(source, "/dev/full", "", mode=mode, **kwargs)
            except (RuntimeError, _errors.Corrupted) as error:
                outcomes.append((type(error), str(error)))
        assert outcomes[0] == outcomes[1]
    with pytest.raises(RuntimeError, match=r"^error writing output: No space left on device"):
        jolvan.write_ndjson(records(300), "/dev/full", "", **kwargs)


def test_a_limit_or_a_named_mode_is_never_split(tiny_ranges, tmp_path):
    source = records(200, seed=3)
    for kwargs in ({"limit": 77}, {"mode": "pipelined"}, {"limit": 0, "fields": ["id"]}):
        serial, split = serial_and_split(tmp_path, source, "", **kwargs)
        assert split == serial


@pytest.mark.parametrize("name", ["out.ndjson", "out.zst"])
def test_projected_failures_keep_the_serial_batches(tmp_path, monkeypatch, name):
    """Projected rows go out a batch of 65536 rows (or more, to the end of a buffer) at a time;
    a failure loses the batch it falls in, in the split run as in the serial one."""
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "100000")
    good = b"".join(b'{"i": %d, "t": [%d]}\n' % (i, i) for i in range(200000))
    path = tmp_path / "rows.ndjson"
    for source in (good + b'{"i": ]\n', good.replace(b'"t": [199990]', b'"t": [1, 2]')):
        path.write_bytes(source)
        for given in (source, str(path)):
            serial, split = serial_and_split(tmp_path, given, "", name=name,
                                             fields={"i": "i", "t": "t[*]"})
            assert split == serial
            kept = decoded(name, split[1]).count(b"\n")
            assert 65536 <= kept < 200000
