"""Four columns of GitHub-style events into a DataFrame: jolvan's table() (and table_batches()
read as an Arrow stream by polars and by duckdb) beside the tools a user would pick for the
same frame.

Run with ./bench/run_table_peers.sh (sets up, then runs this). Each tool runs in a fresh process;
prints seconds, MB/s, peak resident memory and each tool's time divided by jolvan's (table() +
to_polars()).
"""

import argparse
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"
COLUMNS = {"type": "type", "actor.login": "actor.login", "repo.name": "repo.name",
           "payload.size": "payload.size"}


def jolvan_table(path):
    import jolvan
    return jolvan.table(str(path), "", COLUMNS)


def with_jolvan_polars(path):
    frame = jolvan_table(path).to_polars()
    return frame.height, int(frame["payload.size"].sum())


def with_jolvan_pandas(path):
    frame = jolvan_table(path).to_pandas()
    return len(frame), int(frame["payload.size"].sum())


def with_jolvan_stream_polars(path):
    # The chunks of table_batches() cross as one Arrow stream, a chunk at a time.
    import polars as pl
    import jolvan
    frame = pl.DataFrame(jolvan.table_batches(str(path), "", COLUMNS))
    return frame.height, int(frame["payload.size"].sum())


def with_jolvan_stream_duckdb(path):
    # duckdb sums the streamed chunks: the rows never sit in memory all at once.
    import duckdb
    import jolvan
    batches = jolvan.table_batches(str(path), "", COLUMNS)  # noqa: F841 (read by the query)
    [(rows, total)] = duckdb.sql('select count(*), sum("payload.size") from batches').fetchall()
    return rows, int(total)


def with_polars(path):
    import polars as pl
    schema = {
        "type": pl.String,
        "actor": pl.Struct({"login": pl.String}),
        "repo": pl.Struct({"name": pl.String}),
        "payload": pl.Struct({"size": pl.Int64}),
    }
    frame = pl.read_ndjson(path, schema=schema).select(
        pl.col("type"),
        pl.col("actor").struct.field("login").alias("actor.login"),
        pl.col("repo").struct.field("name").alias("repo.name"),
        pl.col("payload").struct.field("size").alias("payload.size"),
    )
    return frame.height, int(frame["payload.size"].sum())


DUCKDB_QUERY = (
    "select type, actor.login as \"actor.login\", repo.name as \"repo.name\", "
    "payload.size as \"payload.size\" from read_ndjson('{path}', columns={{type: 'VARCHAR', "
    "actor: 'STRUCT(login VARCHAR)', repo: 'STRUCT(name VARCHAR)', "
    "payload: 'STRUCT(size BIGINT)'}})")


def with_duckdb_polars(path):
    import duckdb
    frame = duckdb.sql(DUCKDB_QUERY.format(path=path)).pl()
    return frame.height, int(frame["payload.size"].sum())


def with_duckdb_pandas(path):
    import duckdb
    frame = duckdb.sql(DUCKDB_QUERY.format(path=path)).df()
    return len(frame), int(frame["payload.size"].sum())


def with_pyarrow(path):
    import pyarrow as pa
    import pyarrow.json as pj
    schema = pa.schema([
        ("type", pa.string()),
        ("actor", pa.struct([("login", pa.string())])),
        ("repo", pa.struct([("name", pa.string())])),
        ("payload", pa.struct([("size", pa.int64())])),
    ])
    options = pj.ParseOptions(explicit_schema=schema, unexpected_field_behavior="ignore")
    table = pj.read_json(path, parse_options=options).flatten()
    table = table.select(["type", "actor.login", "repo.name", "payload.size"])
    return table.num_rows, int(pa.compute.sum(table.column("payload.size")).as_py())


TOOLS = {
    "jolvan->polars": with_jolvan_polars,
    "jolvan->pandas": with_jolvan_pandas,
    "stream->polars": with_jolvan_stream_polars,
    "stream->duckdb": with_jolvan_stream_duckdb,
    "polars": with_polars,
    "duckdb->polars": with_duckdb_polars,
    "duckdb->pandas": with_duckdb_pandas,
    "pyarrow": with_pyarrow,
}


def measure_child(tool, path):
    """Runs one tool in a fresh process: seconds, answer, peak resident memory (MB) and the
    process's CPU seconds (imports included), which a busy machine distorts less than the wall
    clock."""
    code = (
        "import json, resource, sys, time; sys.path.insert(0, %r); import table_peers as b; "
        "b.warm_imports(%r); t = time.perf_counter(); answer = b.TOOLS[%r](%r); "
        "s = time.perf_counter() - t; u = resource.getrusage(resource.RUSAGE_SELF); "
        "print(json.dumps([s, answer, u.ru_maxrss, u.ru_utime + u.ru_stime]))"
        % (str(pathlib.Path(__file__).resolve().parent), tool, tool, str(path)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seconds, answer, max_rss_kib, cpu = json.loads(out.stdout.strip().splitlines()[-1])
    return seconds, answer, max_rss_kib / 1024, cpu


def warm_imports(tool):
    """Imports what a tool uses before the clock starts, so that import time is not measured."""
    import numpy  # noqa: F401
    if "polars" in tool:
        import polars  # noqa: F401
    if "pandas" in tool:
        import pandas  # noqa: F401
    if tool.startswith(("jolvan", "stream")):
        import jolvan  # noqa: F401
    if "duckdb" in tool:
        import duckdb  # noqa: F401
    if tool == "pyarrow":
        import pyarrow.json  # noqa: F401
        import pyarrow.compute  # noqa: F401


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)")
    print("task: a DataFrame of type, actor.login, repo.name, payload.size\n")
    rows = []
    for tool in args.tools.split(","):
        best = None
        for _ in range(args.repeat):
            seconds, answer, rss, cpu = measure_child(tool, path)
            if best is None or seconds < best[0]:
                best = (seconds, answer, rss, cpu)
        rows.append((tool, *best))
    base = next((r[1] for r in rows if r[0] == "jolvan->polars"), None)
    print(f"{'tool':<16}{'seconds':>9}{'MB/s':>8}{'x jolvan':>10}{'peak MB':>9}{'cpu s':>8}"
          "  rows, sum(size)")
    for tool, seconds, answer, rss, cpu in rows:
        ratio = f"{seconds / base:.2f}" if base else "-"
        print(f"{tool:<16}{seconds:>9.2f}{megabytes / seconds:>8.0f}{ratio:>10}{rss:>9.0f}"
              f"{cpu:>8.2f}  {answer[0]}, {answer[1]}")


if __name__ == "__main__":
    main()
