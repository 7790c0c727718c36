"""describe() over one source scanned in parallel byte ranges (mode left to the run, two
threads, a plain file or bytes of NDJSON) prints exactly the serial profile, checked against
mode="batched" (never split). JOLVAN_RANGE_BYTES makes ranges tiny, so that small inputs split
into many ranges, with cuts inside multi-line records."""

import json
import pathlib
import random

import pytest

import jolvan
from jolvan import _errors

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
CORPUS = sorted((DATA / "corpus").iterdir())


@pytest.fixture
def tiny_ranges(monkeypatch):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "700")


def profile(source, **kwargs):
    try:
        d = jolvan.describe(source, **kwargs)
        return str(d), d.paths(), d.max_depth, d.bytes_scanned
    except (_errors.Incomplete, _errors.Corrupted) as error:
        return type(error), str(error), error.offset


def serial_and_split(source, **kwargs):
    return profile(source, mode="batched", **kwargs), profile(source, **kwargs)


def records(count, seed=0):
    rng = random.Random(seed)
    lines = []
    for i in range(count):
        record = {"id": i, "name": "n%d" % rng.randrange(30), "v": rng.choice([1, 1.0, "1", None])}
        if rng.random() < 0.2:
            record["extra%d" % rng.randrange(3)] = {"deep": [[rng.random()]]}
        lines.append(json.dumps(record, indent=2 if rng.random() < 0.1 else None))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("cap", [0, 100, 1000])
def test_split_profiles_match_the_serial_one(tiny_ranges, tmp_path, cap):
    text = records(400)
    path = tmp_path / "records.ndjson"
    path.write_text(text)
    for source in (text.encode(), str(path)):
        serial, split = serial_and_split(source, distinct_cap=cap)
        assert split == serial
    # The ids pass a cap of 100 only once the ranges are merged.
    assert (split[1]["id"]["distinct"] is None) == (cap < 400)


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_corpus_files_give_the_serial_profile(tiny_ranges, path):
    serial, split = serial_and_split(str(path))
    assert split == serial


@pytest.mark.parametrize("damage", ["truncate", "bracket", "scalar"])
def test_malformed_input_gives_the_serial_error(tiny_ranges, damage):
    text = records(300, seed=2)
    middle = text.index("\n{", len(text) // 2) + 1
    text = {"truncate": text[: middle + 9],
            "bracket": text[:middle] + "]" + text[middle:],
            "scalar": text + "5\n"}[damage]
    serial, split = serial_and_split(text.encode())
    assert split == serial
    assert split[0] in (_errors.Incomplete, _errors.Corrupted)


def test_a_byte_limit_is_the_serial_one(tiny_ranges):
    text = records(300, seed=3).encode()
    serial, split = serial_and_split(text, limit_bytes=5000)
    assert split == serial


def as_array(ndjson_text, then=""):
    """The records as one top-level array, an element per line, and what follows it."""
    docs = [json.loads(line) for line in ndjson_text.replace("\n  ", " ").replace("\n}", "}")
            .replace("\n]", "]").splitlines()]
    return "[\n" + ",\n".join(json.dumps(d) for d in docs) + "\n]\n" + then


@pytest.mark.parametrize("then", ["", '{"after": 1}\n', "[[1], 2]\n"])
@pytest.mark.parametrize("cap", [0, 100, 1000])
def test_one_big_array_split_between_elements_gives_the_serial_profile(tiny_ranges, cap, then):
    text = as_array(records(400, seed=4), then)
    serial, split = serial_and_split(text.encode(), distinct_cap=cap)
    assert split == serial
    assert split[1]["$"]["count"] == (2 if then else 1)
    assert split[1]["[].id"]["count"] == 400


@pytest.mark.parametrize("damage", ["truncate", "bracket", "brace"])
def test_array_errors_are_the_serial_ones(tiny_ranges, damage):
    text = as_array(records(300, seed=5))
    middle = text.index("\n{", len(text) // 2) + 1
    text = {"truncate": text[: middle + 9], "bracket": text[:middle] + "]" + text[middle:],
            "brace": text[:middle] + "}" + text[middle:]}[damage]
    serial, split = serial_and_split(text.encode())
    assert split == serial
    assert split[0] in (_errors.Incomplete, _errors.Corrupted)
