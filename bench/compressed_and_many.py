"""Compressed input and many sources: jolvan beside the peers that can read the same inputs.

For gzip and zstd it also measures decompression alone with the same libraries (zlib through
Python's zlib module, libzstd through zstandard), so the scan's own cost can be told apart.
Run with ./bench/run_compressed_and_many.sh.
"""

import argparse
import gzip
import io
import pathlib
import sys
import time
import zlib

import zstandard

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import jolvan  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data"
QUERIES = {"repo.name": "count_unique", "payload.size": "sum"}


def timed(fn, repeat):
    best, answer = None, None
    for _ in range(repeat):
        started = time.perf_counter()
        answer = fn()
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    return best, answer


def jolvan_answer(sources, **kwargs):
    q = jolvan.Query(sources, QUERIES, **kwargs)
    names = sum(q.result(source=i, query=0).count_unique() for i in range(q.n_sources))
    size = sum(q.result(source=i, query=1).sum() for i in range(q.n_sources))
    return names, size, q.mode


def orjson_lines(stream):
    import orjson
    names, total = set(), 0.0
    for line in stream:
        record = orjson.loads(line)
        names.add(record["repo"]["name"])
        size = record.get("payload", {}).get("size")
        if isinstance(size, (int, float)):
            total += size
    return len(names), total


def duckdb_answer(path):
    import duckdb
    row = duckdb.sql(
        f"select count(distinct repo.name), sum(payload.size) from read_json_auto('{path}', "
        "format='newline_delimited', sample_size=-1)").fetchall()[0]
    return int(row[0]), float(row[1])


def gunzip_alone(path):
    decoder = zlib.decompressobj(wbits=31)
    total = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            total += len(decoder.decompress(chunk))
            while decoder.unused_data:  # further members
                rest = decoder.unused_data
                decoder = zlib.decompressobj(wbits=31)
                total += len(decoder.decompress(rest))
    return total


def unzstd_alone(path):
    total = 0
    with open(path, "rb") as f:
        reader = zstandard.ZstdDecompressor().stream_reader(f, read_across_frames=True)
        while chunk := reader.read(4 << 20):
            total += len(chunk)
    return total


def make_variants(plain, parts):
    gz = plain.with_name(plain.name + ".gz")
    if not gz.exists():
        with open(plain, "rb") as src, gzip.open(gz, "wb", compresslevel=6) as dst:
            while chunk := src.read(1 << 22):
                dst.write(chunk)
    zst = plain.with_name(plain.name + ".zst")
    if not zst.exists():
        with open(plain, "rb") as src, open(zst, "wb") as dst:
            zstandard.ZstdCompressor(level=3).copy_stream(src, dst)
    directory = DATA / f"parts{parts}"
    names = [directory / f"events-{i}.ndjson" for i in range(parts)]
    if not all(n.exists() for n in names):
        directory.mkdir(parents=True, exist_ok=True)
        lines = plain.read_bytes().splitlines(keepends=True)
        step = (len(lines) + parts - 1) // parts
        for i, name in enumerate(names):
            name.write_bytes(b"".join(lines[i * step:(i + 1) * step]))
    return gz, zst, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--parts", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    plain = ensure_events(DATA / "events.ndjson", args.size_mb * 1_000_000)
    gz, zst, parts = make_variants(plain, args.parts)
    megabytes = plain.stat().st_size / 1e6
    print(f"data: {megabytes:,.0f} MB of NDJSON; gzip {gz.stat().st_size / 1e6:,.0f} MB; "
          f"zstd {zst.stat().st_size / 1e6:,.0f} MB; {len(parts)} part files\n")

    rows = []

    def row(label, seconds, note=""):
        rows.append((label, seconds, note))

    for name, path, alone in [("gzip", gz, gunzip_alone), ("zstd", zst, unzstd_alone)]:
        seconds_alone, _ = timed(lambda: alone(path), args.repeat)
        row(f"{name}: decompress alone", seconds_alone)
        seconds, answer = timed(lambda: jolvan_answer(str(path)), args.repeat)
        row(f"{name}: jolvan Query", seconds,
            f"{seconds / seconds_alone:.2f} x decompression alone ({answer[2]})")
        # One thread, and two: one decoding while the other scans the decoded ranges.
        for threads in (1, 2):
            cpu_before = time.process_time()
            seconds_t, answer_t = timed(lambda: jolvan_answer(str(path), max_threads=threads),
                                        args.repeat)
            cpu = (time.process_time() - cpu_before) / args.repeat
            row(f"{name}: jolvan max_threads={threads}", seconds_t,
                f"{cpu:.2f} s CPU per run ({answer_t[2]})")
        opener = gzip.open if name == "gzip" else (
            lambda p: io.BufferedReader(zstandard.ZstdDecompressor().stream_reader(
                open(p, "rb"), read_across_frames=True)))
        seconds_peer, _ = timed(lambda: orjson_lines(opener(path)), 1)
        row(f"{name}: orjson line by line", seconds_peer, f"{seconds_peer / seconds:.1f} x jolvan")
        try:
            seconds_peer, _ = timed(lambda: duckdb_answer(path), 1)
            row(f"{name}: duckdb", seconds_peer, f"{seconds_peer / seconds:.1f} x jolvan")
        except Exception as error:  # a peer that cannot read this input is left out
            row(f"{name}: duckdb", float("nan"), f"cannot read it: {type(error).__name__}")

    single, single_answer = timed(lambda: jolvan_answer(str(plain), mode="batched"), args.repeat)
    row("1 file, batched", single)
    many, _ = timed(lambda: jolvan_answer([str(p) for p in parts]), args.repeat)
    q = jolvan.Query([str(p) for p in parts], QUERIES)
    separate = [jolvan.Query(str(p), QUERIES) for p in parts]
    same = all(
        q.result(source=i, query=k).__repr__() == separate[i].result(query=k).__repr__()
        for i in range(len(parts)) for k in range(2))
    row(f"{len(parts)} files, one Query ({q.mode}, {q.n_sources} sources)", many,
        f"{single / many:.2f} x the single-file throughput; results identical to "
        f"{len(parts)} separate runs: {same}")

    print(f"{'what':<48}{'seconds':>9}{'MB/s':>9}  note")
    for label, seconds, note in rows:
        rate = megabytes / seconds if seconds == seconds else float("nan")
        print(f"{label:<48}{seconds:>9.2f}{rate:>9.0f}  {note}")


if __name__ == "__main__":
    main()
