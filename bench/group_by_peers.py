"""One group-by, three tools: per event type, the row count, the sum of payload.size and the
number of distinct actor.login, over generated NDJSON events.

Run with ./bench/run_group_by_peers.sh (sets up, then runs this). Each tool runs in a fresh
process; prints seconds, MB/s, peak resident memory, and each peer's time and memory divided by
jolvan's. The answers are checked to agree.
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import runner  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"


def with_jolvan(path, mode=None):
    import jolvan

    t = jolvan.group_by(str(path), "", "type",
                        {"n": "count", "size": ("sum", "payload.size"),
                         "actors": ("count_unique", "actor.login")}, mode=mode)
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


def with_jolvan_batched(path):
    """One thread: stage 1 and stage 2 in turn on the calling thread."""
    return with_jolvan(path, mode="batched")


def warm_imports(tool):
    """Imports what a tool uses before the clock starts, so that import time is not measured
    (numpy, which jolvan's to_dict() hands the columns to, takes longer to import than the
    whole group-by takes to run)."""
    if tool.startswith("jolvan"):
        import jolvan  # noqa: F401
        import numpy  # noqa: F401
    if tool == "duckdb":
        import duckdb  # noqa: F401
    if tool == "polars":
        import polars  # noqa: F401


TOOLS = {"jolvan": with_jolvan, "jolvan-1t": with_jolvan_batched, "duckdb": with_duckdb,
         "polars": with_polars}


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
        run = runner.best_of(args.repeat, "group_by_peers", "TOOLS", path, keys=(tool,))
        if run.failed:
            print(f"{tool}: failed: {run.error}")
            continue
        rows.append((tool, run.seconds, run.cpu_seconds, run.answer, run.peak_mb))
    base = next((r for r in rows if r[0] == "jolvan"), None)
    print(f"{'tool':<10}{'seconds':>9}{'MB/s':>8}{'x time':>8}{'cpu s':>8}{'x cpu':>7}"
          f"{'peak MB':>9}{'x memory':>10}{'groups':>8}")
    for tool, seconds, cpu_seconds, answer, rss in rows:
        time_ratio = f"{seconds / base[1]:.2f}" if base else "-"
        cpu_ratio = f"{cpu_seconds / base[2]:.2f}" if base else "-"
        memory_ratio = f"{rss / base[4]:.2f}" if base else "-"
        agrees = "" if base is None or answer == base[3] else "  answer DIFFERS from jolvan's"
        print(f"{tool:<10}{seconds:>9.2f}{megabytes / seconds:>8.0f}{time_ratio:>8}"
              f"{cpu_seconds:>8.2f}{cpu_ratio:>7}{rss:>9.0f}{memory_ratio:>10}{len(answer):>8}"
              f"{agrees}")
    if base:
        print("\nx time, x cpu, x memory: the tool's figure divided by jolvan's (above 1: jolvan "
              "is faster / leaner); cpu s adds up the time of every thread")


if __name__ == "__main__":
    main()
