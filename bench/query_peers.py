"""One question, every tool: distinct repo.name and the sum of repo.id over NDJSON events.

Run with ./bench/run_query_peers.sh (sets up, then runs this). Prints seconds and MB/s per tool,
each peer's time divided by jolvan's, and jolvan's peak memory.
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import runner  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"


def with_jolvan(path, **options):
    import jolvan

    q = jolvan.Query(str(path), {"repo.name": "count_unique", "repo.id": "sum"}, **options)
    return q.result(query=0).count_unique(), q.result(query=1).sum()


def line_by_line(loads):
    def run(path):
        names, total = set(), 0.0
        with open(path, "rb") as f:
            for line in f:
                record = loads(line)
                names.add(record["repo"]["name"])
                total += record["repo"]["id"]
        return len(names), total
    return run


def with_orjson(path):
    import orjson
    return line_by_line(orjson.loads)(path)


def with_msgspec(path):
    import msgspec

    class Repo(msgspec.Struct):
        name: str
        id: int

    class Event(msgspec.Struct):
        repo: Repo

    decoder = msgspec.json.Decoder(Event)
    names, total = set(), 0.0
    with open(path, "rb") as f:
        for line in f:
            event = decoder.decode(line)
            names.add(event.repo.name)
            total += event.repo.id
    return len(names), total


def with_ijson(path):
    import ijson
    names, total = set(), 0.0
    with open(path, "rb") as f:
        for prefix, event, value in ijson.parse(f, multiple_values=True):
            if prefix == "repo.name":
                names.add(value)
            elif prefix == "repo.id":
                total += int(value)
    return len(names), total


def with_polars(path):
    import polars as pl
    frame = (pl.scan_ndjson(path, infer_schema_length=None)
             .select(pl.col("repo").struct.field("name").n_unique().alias("names"),
                     pl.col("repo").struct.field("id").sum().alias("size"))
             .collect())
    return int(frame["names"][0]), float(frame["size"][0])


def with_duckdb(path):
    import duckdb
    row = duckdb.sql(
        f"select count(distinct repo.name), sum(repo.id) from read_json_auto('{path}', "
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)")
    print("question: count_unique(repo.name) and sum(repo.id), in one go per tool\n")
    rows = []
    for tool in args.tools.split(","):
        run = runner.best_of(args.repeat, "query_peers", "TOOLS", path, keys=(tool,))
        if run.failed:
            print(f"{tool}: failed: {run.error}")
            continue
        rows.append((tool, run.seconds, run.answer, run.peak_mb))
    base = next(r for r in rows if r[0] == "jolvan")[1] if any(r[0] == "jolvan" for r in rows) else None
    print(f"{'tool':<10}{'seconds':>10}{'MB/s':>10}{'x jolvan':>10}{'peak MB':>10}  answer")
    for tool, seconds, answer, rss in rows:
        ratio = f"{seconds / base:.1f}" if base else "-"
        print(f"{tool:<10}{seconds:>10.2f}{megabytes / seconds:>10.0f}{ratio:>10}{rss:>10.0f}  "
              f"{answer[0]} names, sum of ids {answer[1]:.0f}")


if __name__ == "__main__":
    main()
