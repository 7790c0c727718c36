"""Plain files are scanned through a memory map. Their answers are the json module's at sizes
around the scan buffers, serially and in parallel ranges; a file cut while it is scanned ends
in a clean error in a child process (never a crash, with faulthandler on, as under pytest); and
a bus error outside jolvan's mappings still reaches faulthandler and kills the process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import jolvan
from jolvan import _errors
from peak_sampling import FILE_PAGES_MIB, peak_script

MIB = 1 << 20


def ndjson_of_size(size):
    """NDJSON records, the last one padded so that the text is exactly `size` bytes."""
    if size < 200:
        return b"{}" + b"\n" * (size - 2)
    out, i = bytearray(), 0
    while len(out) + 200 < size:
        out += json.dumps({"id": i, "name": f"n{i % 97}", "pad": "x" * (i % 50)}).encode() + b"\n"
        i += 1
    tail = json.dumps({"id": i, "name": "last", "pad": ""}).encode()  # ends in "pad": ""}
    out += tail[:-2] + b"x" * (size - len(out) - len(tail) - 1) + b'"}\n'
    assert len(out) == size
    return bytes(out)


@pytest.mark.parametrize("size", [3, 4095, 4096, 4097, MIB - 1, MIB, MIB + 1, 4 * MIB + 3])
@pytest.mark.parametrize("options", [{"mode": "batched"}, {"mode": "pipelined"},
                                     {"max_threads": 4}])
def test_answers_equal_the_json_modules_at_sizes_around_the_buffers(tmp_path, monkeypatch, size,
                                                                   options):
    monkeypatch.setenv("JOLVAN_RANGE_BYTES", "100000")
    data = ndjson_of_size(size)
    path = tmp_path / "events.ndjson"
    path.write_bytes(data)
    records = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
    q = jolvan.Query(str(path), {"id": ["count", "sum"], "name": "count_unique"}, **options)
    assert q.result(query="id").count() == sum(1 for r in records if "id" in r)
    assert q.result(query="id").sum() == sum(r.get("id", 0) for r in records)
    assert q.result(query="name").count_unique() == len({r["name"] for r in records if "name" in r})
    assert list(jolvan.items(str(path), "id")) == [r["id"] for r in records if "id" in r]


# The child scans a file while another thread cuts it short, again and again, serially and in
# parallel ranges; every run must end in the whole answer, an Incomplete where the reader saw
# the file end (the cut lies inside a line), or a RuntimeError for a cut the reader noticed,
# never in a crash or in an answer read from bytes the cut took away.
CUTTER = textwrap.dedent(r"""
    import os, sys, threading, time, faulthandler
    import jolvan
    from jolvan import _errors
    assert faulthandler.is_enabled()
    path = sys.argv[1]
    line = b'{"id": 1, "pad": "' + b"t" * 100 + b'"}\n'
    outcomes = set()
    for round in range(12):
        with open(path, "wb") as out:
            out.write(line * 200_000)  # 22 MB
        length = 1_000_003 * (round % 4 + 1)  # inside a line
        def cut():
            time.sleep(0.002 * (round % 6))
            os.truncate(path, length)
        cutter = threading.Thread(target=cut)
        cutter.start()
        options = {"max_threads": 4} if round % 2 else {"mode": "batched"}
        try:
            count = jolvan.Query(path, "id", "count", **options).result().count()
            assert count == 200_000, count  # the scan was over before the cut
            outcomes.add("answer")
        except _errors.Incomplete as error:
            # Where the file now ends, or past it at the end of a buffer read whole before
            # the cut (as read() would have had it).
            assert error.offset == length or (error.offset > length
                                              and error.offset % (1 << 20) == 0), error.offset
            outcomes.add("incomplete")
        except RuntimeError as error:
            assert "the file became shorter while it was read" in str(error), error
            outcomes.add("cut")
        cutter.join()
    print(sorted(outcomes))
""")


def test_a_file_cut_while_it_is_scanned_never_crashes(tmp_path):
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", CUTTER,
                           str(tmp_path / "cut.ndjson")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith("[")


# After jolvan has mapped a file (and so installed its handler), a bus error on a mapping of
# the child's own still reaches faulthandler, which reports it and lets the process die of it.
FOREIGN = textwrap.dedent(r"""
    import mmap, os, sys, faulthandler
    import jolvan
    path, other = sys.argv[1], sys.argv[2]
    assert jolvan.Query(path, "id", "count").result().count() == 1
    with open(other, "wb") as out:
        out.write(b"x" * 3 * mmap.PAGESIZE)
    with open(other, "rb") as source:
        mapped = mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ)
    os.truncate(other, 10)
    print("touching", flush=True)
    mapped[2 * mmap.PAGESIZE]
    print("survived", flush=True)
""")


def test_a_bus_error_elsewhere_still_reaches_faulthandler(tmp_path):
    source = tmp_path / "one.ndjson"
    source.write_bytes(b'{"id": 1}\n')
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", FOREIGN, str(source),
                           str(tmp_path / "other.bin")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == -7, (done.returncode, done.stderr)  # SIGBUS
    assert "touching" in done.stdout and "survived" not in done.stdout
    assert "Fatal Python error: Bus error" in done.stderr


# The file is first dropped from the page cache and read back, as a file read from disk comes
# in: a kernel that caches files in large folios then maps a whole folio on a fault, which the
# releases of the mapping must reach too.
READ_BACK_FROM_DISK = """
path = sys.argv[1]
fd = os.open(path, os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
while os.read(fd, 1 << 22):
    pass
os.close(fd)
"""

RESIDENT_CALLS = {
    "write_ndjson": 'jolvan.write_ndjson(path, path + ".out", "")',
    "table": 'jolvan.table(path, "", {"id": "id", "name": "name"})',
    "query": 'jolvan.Query(path, {"name": "count_unique"}).result(query=0)',
}


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc/self/status")
@pytest.mark.parametrize("call", sorted(RESIDENT_CALLS))
def test_a_parallel_run_leaves_few_of_the_files_pages_mapped(tmp_path, call):
    path = tmp_path / "records.ndjson"
    path.write_bytes(ndjson_of_size(MIB) * 192)
    script = peak_script(RESIDENT_CALLS[call], FILE_PAGES_MIB, setup=READ_BACK_FROM_DISK)
    done = subprocess.run([sys.executable, "-c", script, str(path)], check=True,
                          capture_output=True, text=True)
    # The workers each hold a little of the range they scan; the rest of the file, and the
    # pages the search for the cuts looked at, are let go.
    assert int(done.stdout.strip()) < 64, done.stdout
