"""One question, every tool: distinct repo.name and the sum of payload.size over NDJSON events.

Run with ./bench/run_query_peers.sh (sets up, then runs this). Prints seconds and MB/s per tool,
each peer's time divided by jolvan's, and jolvan's peak memory.
"""

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"


def with_jolvan(path):
    import jolvan

    q = jolvan.Query(str(path), {"repo.name": "count_unique", "payload.size": "sum"})
    return q.result(query=0).count_unique(), q.result(query=1).sum()


def line_by_line(loads):
    def run(path):
        names, total = set(), 0.0
        with open(path, "rb") as f:
            for line in f:
                record = loads(line)
                names.add(record["repo"]["name"])
                size = record.get("payload", {}).get("size")
                if isinstance(size, (int, float)):
                    total += size
        return len(names), total
    return run


def with_orjson(path):
    import orjson
    return line_by_line(orjson.loads)(path)


def with_msgspec(path):
    import msgspec

    class Repo(msgspec.Struct):
        name: str

    class Payload(msgspec.Struct):
        size: int | None = None

    class Event(msgspec.Struct):
        repo: Repo
        payload: Payload

    decoder = msgspec.json.Decoder(Event)
    names, total = set(), 0.0
    with open(path, "rb") as f:
        for line in f:
            event = decoder.decode(line)
            names.add(event.repo.name)
            if event.payload.size is not None:
                total += event.payload.size
    return len(names), total


def with_ijson(path):
    import ijson
    names, total = set(), 0.0
    with open(path, "rb") as f:
        for prefix, event, value in ijson.parse(f, multiple_values=True):
            if prefix == "repo.name":
                names.add(value)
            elif prefix == "payload.size" and event == "number":
                total += float(value)
    return len(names), total


def with_polars(path):
    import polars as pl
    frame = (pl.scan_ndjson(path, infer_schema_length=None)
             .select(pl.col("repo").struct.field("name").n_unique().alias("names"),
                     pl.col("payload").struct.field("size").sum().alias("size"))
             .collect())
    return int(frame["names"][0]), float(frame["size"][0])


def with_duckdb(path):
    import duckdb
    row = duckdb.sql(
        f"select count(distinct repo.name), sum(payload.size) from read_json_auto('{path}', "
        "format='newline_delimited', sample_size=-1)").fetchall()[0]
    return int(row[0]), float(row[1])


TOOLS = {
    "jolvan": with_jolvan,
    "orjson": with_orjson,
    "msgspec": with_msgspec,
    "ijson": with_ijson,
    "polars": with_polars,
    "duckdb": with_duckdb,
}


def measure_child(tool, path):
    """Runs one tool in a fresh process: seconds, answer and peak resident memory."""
    code = (
        "import json, resource, sys, time; sys.path.insert(0, %r); import query_peers as b; "
        "t = time.perf_counter(); answer = b.TOOLS[%r](%r); s = time.perf_counter() - t; "
        "print(json.dumps([s, answer, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))"
        % (str(pathlib.Path(__file__).resolve().parent), tool, str(path)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, answer, max_rss_kib = json.loads(out.stdout.strip().splitlines()[-1])
    return seconds, answer, max_rss_kib / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)")
    print("question: count_unique(repo.name) and sum(payload.size), in one go per tool\n")
    rows = []
    for tool in args.tools.split(","):
        best = None
        for _ in range(args.repeat):
            seconds, answer, rss = measure_child(tool, path)
            if best is None or seconds < best[0]:
                best = (seconds, answer, rss)
        rows.append((tool, *best))
    base = next(r for r in rows if r[0] == "jolvan")[1] if any(r[0] == "jolvan" for r in rows) else None
    print(f"{'tool':<10}{'seconds':>10}{'MB/s':>10}{'x jolvan':>10}{'peak MB':>10}  answer")
    for tool, seconds, answer, rss in rows:
        ratio = f"{seconds / base:.1f}" if base else "-"
        print(f"{tool:<10}{seconds:>10.2f}{megabytes / seconds:>10.0f}{ratio:>10}{rss:>10.0f}  "
              f"{answer[0]} names, size {answer[1]:.0f}")


if __name__ == "__main__":
    main()
