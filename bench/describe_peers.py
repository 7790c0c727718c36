"""What is in this file? jolvan.describe() beside what a user runs today to learn an NDJSON
file's shape: polars schema inference over the whole file, duckdb DESCRIBE and SUMMARIZE over
read_ndjson with every row sampled.

Run with ./bench/run_describe_peers.sh (sets up, then runs this). Each tool runs in a fresh
process; the table shows the best of --repeat runs: seconds, MB/s, each tool's time divided by
jolvan's (its default mode, "auto"; the batched row shows the one-thread mode beside it), and
peak resident memory. jolvan also profiles a quarter of the file, to show that its
memory does not grow with the size of the input.
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import runner  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"


def with_jolvan(path):
    import jolvan

    description = jolvan.describe(str(path))
    return f"{len(description)} paths, max_depth {description.max_depth}"


def with_jolvan_batched(path):
    import jolvan

    description = jolvan.describe(str(path), mode="batched")
    return f"{len(description)} paths, max_depth {description.max_depth}"


def with_polars(path):
    import polars as pl

    schema = pl.scan_ndjson(path, infer_schema_length=None).collect_schema()
    return f"{len(schema)} top-level columns"


def duckdb_query(statement):
    def run(path):
        import duckdb

        rows = duckdb.sql(
            f"{statement} select * from read_ndjson('{path}', sample_size=-1)").fetchall()
        return f"{len(rows)} columns"
    return run


TOOLS = {
    "jolvan": with_jolvan,
    "jolvan batched": with_jolvan_batched,
    "polars schema": with_polars,
    "duckdb DESCRIBE": duckdb_query("describe"),
    "duckdb SUMMARIZE": duckdb_query("summarize"),
}


def quarter_of(path):
    """The first quarter of the file's lines, for the memory comparison."""
    part = path.with_name(path.stem + "_quarter.ndjson")
    if not part.exists() or part.stat().st_mtime < path.stat().st_mtime:
        target = path.stat().st_size // 4
        with open(path, "rb") as source, open(part, "wb") as out:
            written = 0
            for line in source:
                if written >= target:
                    break
                out.write(line)
                written += len(line)
    return part


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    with open("/proc/loadavg") as load:
        busy = load.read().split()[0]
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events); load average {busy}")
    print("question: which fields, of which types, does the file hold?\n")

    rows = []
    for tool in args.tools.split(","):
        run = runner.best_of(args.repeat, "describe_peers", "TOOLS", path, keys=(tool,))
        if run.failed:
            print(f"{tool}: failed: {run.error}")
            continue
        rows.append((tool, run.seconds, run.answer, run.peak_mb))
    base = next((r[1] for r in rows if r[0] == "jolvan"), None)
    print(f"{'tool':<18}{'seconds':>9}{'MB/s':>8}{'x jolvan':>10}{'peak MB':>9}  answer")
    for tool, seconds, answer, rss in rows:
        ratio = f"{seconds / base:.1f}" if base else "-"
        print(f"{tool:<18}{seconds:>9.2f}{megabytes / seconds:>8.0f}{ratio:>10}{rss:>9.0f}  {answer}")

    if base is not None:
        part = quarter_of(path)
        rss = runner.measure("describe_peers", "TOOLS", part, keys=("jolvan",)).peak_mb
        full_rss = next(r[3] for r in rows if r[0] == "jolvan")
        print(f"\njolvan peak memory: {rss:.0f} MB on {part.stat().st_size / 1e6:,.0f} MB, "
              f"{full_rss:.0f} MB on {megabytes:,.0f} MB")


if __name__ == "__main__":
    main()
