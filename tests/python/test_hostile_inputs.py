"""Hostile inputs through every entry point, each in a child process with a time limit: a million
nested brackets, a 100 MB string, numbers of 100,000 digits, invalid UTF-8, NUL bytes, a gzip
bomb stopped early by its limits, and every JSONTestSuite file. None may crash or hang the
process, and each gives a result or one of the documented errors."""

import json
import os
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import pytest

SUITE = Path(__file__).resolve().parents[1] / "data" / "jsontestsuite" / "test_parsing"

# Runs every entry point over the input the case builds, and prints one line per entry point:
# its name, "ok" or the exception's class name, and the message's first line; then the peak
# resident memory in MiB.
CHILD = textwrap.dedent(r"""
    import gzip, itertools, json, os, sys
    import jolvan
    from jolvan import _errors

    case, argument = sys.argv[1], sys.argv[2]
    mib = 1 << 20

    def build():
        n = 1_000_000
        if case == "deep_arrays":
            return b"[" * n + b"]" * n
        if case == "deep_objects":
            return b'{"a":' * n + b"1" + b"}" * n
        if case == "deep_unclosed":
            return b"[" * n
        if case == "big_string":  # under the 64 MiB token limit
            return b'{"a": "' + b"\xc3\xa9" * (10 * mib) + b'", "b": 1}'
        if case == "huge_string":
            return b'{"a": "' + b"x" * (100 * mib) + b'", "b": 1}'
        if case == "big_numbers":
            digits = b"7" * 100_000
            return (b'{"a": ' + digits + b'}\n{"a": -' + digits + b'.5e-99999}\n'
                    b'{"a": 0.' + digits + b'}\n{"a": 1e' + digits + b'}\n')
        if case == "invalid_utf8":
            bad = [b"\xff", b"\xc3\x28", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82"]
            return b"".join(b'{"a": "x' + b + b'y", "k' + b + b'": 1}\n' for b in bad)
        if case == "nul_bytes":
            return (b'{"a": "x\x00y"}\n{"a": "x\\u0000y", "\\u0000": 2}\n{"a": 1}\x00\n'
                    b'\x00{"a": 2}\n')
        if case == "suite":
            return None
        raise SystemExit("unknown case")

    def runs(src, path_of):
        rows_limit = {} if case != "bomb" else {"limit": 5}
        return {
            "Query": lambda: jolvan.Query(src(), {"a": ["count", "count_unique", "sum", "max",
                                                         "types", "mode"]},
                                          **rows_limit).result().count(),
            "items": lambda: len(list(itertools.islice(jolvan.items(src(), "a"), 5))),
            "kvitems": lambda: len(list(itertools.islice(jolvan.kvitems(src(), ""), 5))),
            "table": lambda: len(jolvan.table(src(), "", ["a", "b"], **rows_limit).to_dict()),
            "group_by": lambda: jolvan.group_by(src(), "", "a", {"n": "count"}).n_rows,
            "describe": lambda: len(jolvan.describe(src(), limit_bytes=16 * mib)),
            "ndjson_lines": lambda: len(list(itertools.islice(jolvan.ndjson_lines(src(), ""), 5))),
            "ndjson_fields": lambda: len(list(itertools.islice(
                jolvan.ndjson_lines(src(), "", fields=["a"]), 5))),
            "write_ndjson": lambda: jolvan.write_ndjson(src(), os.devnull, "", **rows_limit),
            "table_batches": lambda: sum(len(t) for t in itertools.islice(
                jolvan.table_batches(src(), "", ["a"], batch_rows=1000), 2)),
            "write_parquet": lambda: jolvan.write_parquet(src(), path_of("p.parquet"), "", ["a"],
                                                          **rows_limit),
            "write_csv": lambda: jolvan.write_csv(src(), path_of("p.csv"), "", ["a"],
                                                  **rows_limit),
        }

    def report(label, call):
        try:
            call()
            outcome, message = "ok", ""
        except Exception as error:
            # pyarrow's errors are ValueErrors of their own classes: named by the documented
            # class they belong to.
            kinds = (_errors.Incomplete, _errors.Corrupted, ValueError, RuntimeError)
            kind = next((k for k in kinds if isinstance(error, k)), type(error))
            outcome, message = kind.__name__, (str(error).splitlines() or [""])[0]
        print(json.dumps([label, outcome, message[:200]]), flush=True)

    directory = argument
    path_of = lambda name: os.path.join(directory, name)
    if case == "suite":
        for name in sorted(os.listdir(sys.argv[3])):
            data = open(os.path.join(sys.argv[3], name), "rb").read()
            for entry, call in runs(lambda: data, path_of).items():
                report(name + " " + entry, call)
    elif case == "bomb":
        bomb = path_of("bomb.ndjson.gz")
        for entry, call in runs(lambda: bomb, path_of).items():
            if entry != "group_by":  # it has no limit: it would inflate all of it
                report(entry, call)
        # Two sources on spare threads: each is inflated by a decoder thread of its own.
        report("Query-threaded", lambda: jolvan.Query([bomb, jolvan.Source(bomb, name="again")],
                                                      "a", "count", limit=5, max_threads=4))
    else:
        data = build()
        for entry, call in runs(lambda: data, path_of).items():
            report(entry, call)
    # The peak of this process image: ru_maxrss would also count the parent's memory, which
    # survives the exec that started this child.
    with open("/proc/self/status") as status:
        peak_kib = int(next(l for l in status if l.startswith("VmHWM:")).split()[1])
    print(json.dumps(["maxrss", peak_kib // 1024, ""]))
""")

# The errors a bad input may give: the scan's own, a SourceRead or OutputWrite error, or a
# ValueError (a shape that does not fit, or Python's own limit on converting very long numbers
# to int, which the json module hits as well).
DOCUMENTED = {"ok", "Incomplete", "Corrupted", "ValueError", "RuntimeError"}


def run_child(case, tmp_path, *extra, timeout=300):
    child = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path), *extra],
                           capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    outcomes = {label: (outcome, message) for label, outcome, message in lines[:-1]}
    assert lines[-1][0] == "maxrss"
    return outcomes, lines[-1][1]


NESTING = "a matched value nested past the 1000-container limit"


@pytest.mark.parametrize("case, expected, memory_mib", [
    # Values nested past the limit are refused; whole rows are copied as bytes, and a projected
    # row finds no field.
    ("deep_arrays", {"ok": "", "Corrupted": NESTING}, 400),
    ("deep_objects", {"ok": "", "Corrupted": NESTING}, 400),
    ("deep_unclosed", {"Incomplete": "input ended with 1000000 containers still open",
                       "Corrupted": NESTING}, 400),
    ("big_string", {"ok": ""}, 1200),
    # Only describe, which stops after 16 MiB, does not reach the end of the string.
    ("huge_string", {"ok": "", "Corrupted": "malformed JSON at byte 67108864: a single token "
                                            "exceeded the 67108864-byte limit"}, 1200),
    # Python's own limit on int conversion (json.loads hits it too); the writers refuse a
    # column of integers and decimals that has no single Arrow type.
    ("big_numbers", {"ok": "", "ValueError": ("Exceeds the limit (4300 digits)",
                                              'column "a" holds mixed types')}, 400),
    ("invalid_utf8", {"ok": ""}, 400),
    # Raw control bytes inside strings pass; a NUL between values does not.
    ("nul_bytes", {"Corrupted": "malformed JSON at byte 52: expected a structural byte in the "
                                "index, found '\\u{0}' (0x00)"}, 400),
])
def test_hostile_documents_give_results_or_documented_errors(case, expected, memory_mib, tmp_path):
    outcomes, peak = run_child(case, tmp_path)
    assert len(outcomes) == 12
    if case == "huge_string":
        assert outcomes["describe"][0] == "ok"
        assert all(o == "Corrupted" for e, (o, _) in outcomes.items() if e != "describe")
    for entry, (outcome, message) in outcomes.items():
        assert outcome in expected, (entry, outcome, message)
        allowed = expected[outcome]
        allowed = allowed if isinstance(allowed, tuple) else (allowed,)
        assert any(text in message for text in allowed), (entry, outcome, message)
    assert peak < memory_mib, peak


def test_describe_refuses_nesting_past_the_limit_instead_of_growing_quadratically(tmp_path):
    outcomes, peak = run_child("deep_arrays", tmp_path)
    assert outcomes["describe"] == ("Corrupted", "malformed JSON at byte 1000: " + NESTING)
    assert peak < 400


def write_gzip_bomb(path, total=10 << 30, chunk=1 << 20):
    """`total` bytes of NDJSON rows, gzip-compressed into about total/1000 bytes: one chunk is
    compressed and ended with a full flush, which makes its compressed form independent of
    what came before, so the same bytes can follow each other. The trailer's checksum is not
    the content's; the runs below stop long before they would read it."""
    # A thousand rows, then white space up to the chunk's end: long runs of one byte are what
    # deflate compresses best (about 1000 to 1).
    rows = b'{"a": 1}\n' * 1000
    block = rows + b" " * (chunk - len(rows) - 1) + b"\n"
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    head = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH) == again
    tail = compressor.flush(zlib.Z_FINISH)
    with open(path, "wb") as out:
        out.write(head)
        for _ in range(total // len(block) - 1):
            out.write(again)
        out.write(tail)
    return os.path.getsize(path)


def test_a_gzip_bomb_stops_at_the_limits_with_memory_flat(tmp_path):
    size = write_gzip_bomb(tmp_path / "bomb.ndjson.gz")
    assert size < 12 << 20
    outcomes, peak = run_child("bomb", tmp_path)
    assert set(outcomes) == {"Query", "items", "kvitems", "table", "describe", "ndjson_lines",
                             "ndjson_fields", "write_ndjson", "table_batches", "write_parquet",
                             "write_csv", "Query-threaded"}
    assert all(outcome == "ok" for outcome, _ in outcomes.values()), outcomes
    # A few buffers of 4 MiB, the module and pyarrow: nothing near the 10 GB inside.
    assert peak < 400, peak


def test_every_json_test_suite_file_through_every_entry_point(tmp_path):
    files = sorted(os.listdir(SUITE))
    assert len(files) > 300
    outcomes, peak = run_child("suite", tmp_path, str(SUITE), timeout=600)
    assert len(outcomes) == 12 * len(files)
    for label, (outcome, message) in outcomes.items():
        assert outcome in DOCUMENTED, (label, outcome, message)
    for name in files:
        if not name.startswith("y_"):
            continue
        # Every valid document the json module reads gives results, scalars at the top level
        # excepted (a source holds objects and arrays: they are refused as malformed).
        text = (SUITE / name).read_bytes()
        try:
            document = json.loads(text)
        except ValueError:
            continue
        if not isinstance(document, (dict, list)):
            assert outcomes[name + " Query"][0] == "Corrupted"
            continue
        assert outcomes[name + " Query"][0] == "ok", (name, outcomes[name + " Query"])
        assert outcomes[name + " describe"][0] == "ok", (name, outcomes[name + " describe"])
        assert outcomes[name + " ndjson_lines"][0] == "ok", (name, outcomes[name + " ndjson_lines"])
