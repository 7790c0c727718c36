"""One group-by, three tools: per event type, the row count, the sum of payload.size and the
number of distinct actor.login, over generated NDJSON events.

Run with ./bench/run_group_by_peers.sh (sets up, then runs this). Each tool runs in a fresh
process; prints seconds, MB/s, peak resident memory, and each peer's time and memory divided by
jolvan's. The answers are checked to agree.
"""

import argparse
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"


def with_jolvan(path):
    import jolvan

    t = jolvan.group_by(str(path), "", "type",
                        {"n": "count", "size": ("sum", "payload.size"),
                         "actors": ("count_unique", "actor.login")})
    d = t.to_dict()
    return {k: [int(n), None if s is None else int(s), int(a)]
            for k, n, s, a in zip(d["type"], d["n"].tolist(), d["size"], d["actors"].tolist())}


def with_duckdb(path):
    import duckdb

    rows = duckdb.sql(
        f"select type, count(*), sum(payload.size), count(distinct actor.login) "
        f"from read_ndjson('{path}', columns={{type: 'VARCHAR', payload: 'STRUCT(size BIGINT)', "
        f"actor: 'STRUCT(login VARCHAR)'}}) group by type").fetchall()
    return {k: [int(n), None if s is None else int(s), int(a)] for k, n, s, a in rows}


def with_polars(path):
    import polars as pl

    schema = {"type": pl.String, "payload": pl.Struct({"size": pl.Int64}),
              "actor": pl.Struct({"login": pl.String})}
    frame = (pl.scan_ndjson(path, schema=schema)
             .group_by("type")
             .agg(pl.len().alias("n"),
                  pl.col("payload").struct.field("size").sum().alias("size"),
                  pl.col("payload").struct.field("size").count().alias("sized"),
                  pl.col("actor").struct.field("login").n_unique().alias("actors"))
             .collect())
    # polars sums a group of nulls to 0; a null sum is what the others report.
    return {k: [int(n), int(s) if sized else None, int(a)]
            for k, n, s, sized, a in frame.select("type", "n", "size", "sized", "actors").rows()}


TOOLS = {"jolvan": with_jolvan, "duckdb": with_duckdb, "polars": with_polars}


def measure_child(tool, path):
    """Runs one tool in a fresh process: seconds, answer and peak resident memory in MB."""
    code = (
        "import json, resource, sys, time; sys.path.insert(0, %r); import group_by_peers as b; "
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
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)")
    print('question: group_by type with n=count, size=sum(payload.size), '
          'actors=count_unique(actor.login)\n')
    rows = []
    for tool in args.tools.split(","):
        best = None
        for _ in range(args.repeat):
            seconds, answer, rss = measure_child(tool, path)
            if best is None or seconds < best[0]:
                best = (seconds, answer, rss)
        rows.append((tool, *best))
    base = next((r for r in rows if r[0] == "jolvan"), None)
    print(f"{'tool':<10}{'seconds':>10}{'MB/s':>10}{'x time':>10}{'peak MB':>10}{'x memory':>10}"
          f"{'groups':>8}  answer")
    for tool, seconds, answer, rss in rows:
        time_ratio = f"{seconds / base[1]:.2f}" if base else "-"
        memory_ratio = f"{rss / base[3]:.2f}" if base else "-"
        agrees = "" if base is None or answer == base[2] else "  DIFFERS from jolvan"
        print(f"{tool:<10}{seconds:>10.2f}{megabytes / seconds:>10.0f}{time_ratio:>10}"
              f"{rss:>10.0f}{memory_ratio:>10}{len(answer):>8}{agrees}")
    if base:
        print("\nx time and x memory: the tool's figure divided by jolvan's (above 1: jolvan "
              "is faster / smaller)")


if __name__ == "__main__":
    main()
