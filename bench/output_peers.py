"""Reshaping NDJSON events into files: jolvan beside jq, duckdb and polars.

Tasks, each run in a fresh process (best of --repeat), with seconds, input MB/s, the ratio to
jolvan and the process's peak resident memory (for jq, the peak of the jq process itself):
  whole rows   every commit of every push event, one line each (rows "payload.commits[*]")
  projected    three fields of every event as a flat object per line
  parquet      four columns of every event into a zstd-compressed parquet file (jolvan also
               with batch_rows=4096, to show memory follows the batch size)
Run with ./bench/run_output_peers.sh [--size-mb N] [--tasks ...] [--tools ...].
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import runner  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"
FIELDS = {"id": "id", "login": "actor.login", "repo": "repo.name"}
COLUMNS = {"id": "id", "type": "type", "login": "actor.login", "repo": "repo.name"}


# ---- One function per task and tool: (input path, output path) -> what was written ------------

def jolvan_whole_rows(path, out):
    import jolvan
    return jolvan.write_ndjson(str(path), str(out), "payload.commits[*]")


def jolvan_projected(path, out):
    import jolvan
    return jolvan.write_ndjson(str(path), str(out), "", fields=FIELDS)


def jolvan_parquet(path, out):
    import jolvan
    return jolvan.write_parquet(str(path), str(out), "", COLUMNS, compression="zstd")


def jolvan_parquet_small_batches(path, out):
    import jolvan
    return jolvan.write_parquet(str(path), str(out), "", COLUMNS, compression="zstd",
                                batch_rows=4096)


def jq(program, path, out):
    with open(out, "wb") as sink:
        subprocess.run(["jq", "-c", program, str(path)], stdout=sink, check=True)
    return line_count(out)


def jq_whole_rows(path, out):
    return jq(".payload.commits[]?", path, out)


def jq_projected(path, out):
    return jq("{id, login: .actor.login, repo: .repo.name}", path, out)


def duckdb_copy(select, path, out, options):
    import duckdb
    source = f"read_json_auto('{path}', format='newline_delimited', sample_size=-1)"
    duckdb.sql(f"COPY ({select.format(source=source)}) TO '{out}' ({options})")
    return None


def duckdb_whole_rows(path, out):
    duckdb_copy("SELECT unnest(c) FROM (SELECT unnest(payload.commits) AS c FROM {source})",
                path, out, "FORMAT JSON")
    return line_count(out)


def duckdb_projected(path, out):
    duckdb_copy("SELECT id, actor.login AS login, repo.name AS repo FROM {source}", path, out,
                "FORMAT JSON")
    return line_count(out)


def duckdb_parquet(path, out):
    duckdb_copy("SELECT id, type, actor.login AS login, repo.name AS repo FROM {source}", path,
                out, "FORMAT PARQUET, COMPRESSION ZSTD")
    return parquet_rows(out)


def polars_parquet(path, out):
    import polars as pl
    (pl.scan_ndjson(path, infer_schema_length=None)
     .select(pl.col("id"), pl.col("type"), pl.col("actor").struct.field("login"),
             pl.col("repo").struct.field("name"))
     .sink_parquet(out, compression="zstd"))
    return parquet_rows(out)


def line_count(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def parquet_rows(path):
    import pyarrow.parquet as pq
    return pq.ParquetFile(path).metadata.num_rows


TASKS = {
    "whole_rows": {"jolvan": jolvan_whole_rows, "jq": jq_whole_rows, "duckdb": duckdb_whole_rows},
    "projected": {"jolvan": jolvan_projected, "jq": jq_projected, "duckdb": duckdb_projected},
    "parquet": {"jolvan": jolvan_parquet, "jolvan_4k": jolvan_parquet_small_batches,
                "duckdb": duckdb_parquet, "polars": polars_parquet},
}
SUFFIX = {"whole_rows": ".ndjson", "projected": ".ndjson", "parquet": ".parquet"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--tasks", default=",".join(TASKS))
    parser.add_argument("--tools", default="jolvan,jolvan_4k,jq,duckdb,polars")
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)\n")
    tools = args.tools.split(",")
    with tempfile.TemporaryDirectory(dir=path.parent) as scratch:
        for task in args.tasks.split(","):
            rows = []
            for tool, _ in TASKS[task].items():
                if tool not in tools:
                    continue
                out = pathlib.Path(scratch) / f"{task}.{tool}{SUFFIX[task]}"
                run = runner.best_of(args.repeat, "output_peers", "TASKS", path, out,
                                     keys=(task, tool),
                                     after_each=lambda: out.unlink(missing_ok=True))
                rows.append((tool, run.seconds, run.error if run.failed else run.answer,
                             run.peak_mb))
            base = next((r[1] for r in rows if r[0] == "jolvan" and r[1]), None)
            print(f"task: {task}")
            print(f"{'tool':<10}{'seconds':>10}{'MB/s':>10}{'x jolvan':>10}{'peak MB':>10}  "
                  "written")
            for tool, seconds, answer, rss in rows:
                if seconds is None:
                    print(f"{tool:<10}{'failed':>10}  {answer}")
                    continue
                ratio = f"{seconds / base:.1f}" if base else "-"
                print(f"{tool:<10}{seconds:>10.2f}{megabytes / seconds:>10.0f}{ratio:>10}"
                      f"{rss:>10.0f}  {answer} rows")
            print()


if __name__ == "__main__":
    main()
