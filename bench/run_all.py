"""Every workload, every tool, side by side: one table of seconds, MB/s, peak memory and each
peer's time divided by jolvan's, then jolvan's throughput with max_threads=1 and 2 on the big file.

Each tool runs in a process of its own (bench/runner.py), best of --repeat runs. The workloads
reuse the peer code of the single-topic benchmarks (query_peers, items_peers, table_peers,
group_by_peers, describe_peers, output_peers); the ones no other script has are defined here.
Inputs are generated GitHub-style events: NDJSON of --size-mb MB, its gzip copy, and the same
events as one JSON array. Before any tool runs, each input is dropped from the page cache and
read back once, so that it sits there as a file read from disk does (bench/page_cache.py).

Run with ./bench/run_all.sh [--quick] [--size-mb N] [--repeat N] [--workloads a,b].
"""

import argparse
import collections
import gzip
import pathlib
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from sample_events import ensure_events  # noqa: E402

import items_peers  # noqa: E402
import page_cache  # noqa: E402
import query_peers  # noqa: E402
import runner  # noqa: E402

DATA = HERE / "data"


# ---- Workloads that only this script runs ----------------------------------------------------
# value counts of type + mean of payload.size

def jolvan_counts_and_mean(path):
    import jolvan
    q = jolvan.Query(str(path), {"type": "value_counts", "payload.size": "mean"})
    return len(q.result(query=0).value_counts()), q.result(query=1).mean()


def orjson_counts_and_mean(path):
    import orjson
    counts, total, sized = collections.Counter(), 0, 0
    with open(path, "rb") as f:
        for line in f:
            record = orjson.loads(line)
            counts[record["type"]] += 1
            size = record.get("payload", {}).get("size")
            if isinstance(size, (int, float)) and not isinstance(size, bool):
                total += size
                sized += 1
    return len(counts), total / sized


def polars_counts_and_mean(path):
    import polars as pl
    schema = {"type": pl.String, "payload": pl.Struct({"size": pl.Int64})}
    frame = (pl.scan_ndjson(path, schema=schema)
             .group_by("type")
             .agg(pl.len().alias("n"), pl.col("payload").struct.field("size").sum().alias("s"),
                  pl.col("payload").struct.field("size").count().alias("c"))
             .collect())
    return frame.height, float(frame["s"].sum()) / float(frame["c"].sum())


def duckdb_counts_and_mean(path):
    import duckdb
    rows = duckdb.sql(
        f"select type, count(*), sum(payload.size), count(payload.size) from read_ndjson('{path}', "
        "columns={type: 'VARCHAR', payload: 'STRUCT(size BIGINT)'}) group by type").fetchall()
    return len(rows), float(sum(r[2] or 0 for r in rows)) / sum(r[3] for r in rows)


# every actor.login into a list

def jolvan_logins(path):
    import jolvan
    logins = []
    jolvan.Query(str(path), "actor.login", jolvan.Values(into=logins))
    return len(logins), logins[-1]


def orjson_logins(path):
    import orjson
    with open(path, "rb") as f:
        logins = [orjson.loads(line)["actor"]["login"] for line in f]
    return len(logins), logins[-1]


def msgspec_logins(path):
    import msgspec

    class Actor(msgspec.Struct):
        login: str

    class Event(msgspec.Struct):
        actor: Actor

    decode = msgspec.json.Decoder(Event).decode
    with open(path, "rb") as f:
        logins = [decode(line).actor.login for line in f]
    return len(logins), logins[-1]


def polars_logins(path):
    import polars as pl
    logins = (pl.scan_ndjson(path, schema={"actor": pl.Struct({"login": pl.String})})
              .select(pl.col("actor").struct.field("login")).collect()["login"].to_list())
    return len(logins), logins[-1]


# the first workload over the gzip copy

def orjson_gzip_distinct_and_sum(path):
    import orjson
    names, total = set(), 0
    with gzip.open(path, "rb") as f:
        for line in f:
            record = orjson.loads(line)
            names.add(record["repo"]["name"])
            total += record["repo"]["id"]
    return len(names), total


# [*].repo.name of one JSON array, decoded whole

def msgspec_array_names(path):
    import msgspec

    class Repo(msgspec.Struct):
        name: str

    class Event(msgspec.Struct):
        repo: Repo

    with open(path, "rb") as f:
        events = msgspec.json.decode(f.read(), type=list[Event])
    return len(events), events[-1].repo.name


def orjson_array_names(path):
    import orjson
    with open(path, "rb") as f:
        names = [event["repo"]["name"] for event in orjson.loads(f.read())]
    return len(names), names[-1]


# distinct [*].repo.name + sum [*].repo.id of the same array (Query, split between elements)

def jolvan_array_query(path):
    import jolvan
    q = jolvan.Query(str(path), {"[*].repo.name": "count_unique", "[*].repo.id": "sum"})
    return q.result(query=0).count_unique(), q.result(query=1).sum()


def msgspec_array_query(path):
    import msgspec

    class Repo(msgspec.Struct):
        name: str
        id: int

    class Event(msgspec.Struct):
        repo: Repo

    with open(path, "rb") as f:
        events = msgspec.json.decode(f.read(), type=list[Event])
    return len({e.repo.name for e in events}), float(sum(e.repo.id for e in events))


def duckdb_array_query(path):
    import duckdb
    row = duckdb.sql(
        f"select count(distinct repo.name), sum(repo.id) from read_json('{path}', format='array', "
        "columns={repo: 'STRUCT(name VARCHAR, id BIGINT)'})").fetchall()[0]
    return row[0], float(row[1])


# jolvan's thread budget on the big file

def jolvan_one_thread(path):
    return query_peers.with_jolvan(path, max_threads=1)


def jolvan_two_threads(path):
    return query_peers.with_jolvan(path, max_threads=2)


THREADS = {"max_threads=1": jolvan_one_thread, "max_threads=2": jolvan_two_threads}


# ---- The table of workloads --------------------------------------------------------------------
# Each workload: its input ("ndjson", "gzip" or "array") and its tools as
# (label, module, table or function name, keys, needs an output file). jolvan comes first.

def tools(module, table, labels, keys_prefix=(), output=False):
    return [(label, module, table, (*keys_prefix, key), output) for label, key in labels]


def local(*pairs):
    return [(label, "run_all", name, (), False) for label, name in pairs]


WORKLOADS = {
    "distinct+sum": ("ndjson", "distinct repo.name + sum repo.id (Query)",
                     tools("query_peers", "TOOLS", [(t, t) for t in query_peers.TOOLS])),
    "counts+mean": ("ndjson", "value counts of type + mean payload.size",
                    local(("jolvan", "jolvan_counts_and_mean"), ("orjson", "orjson_counts_and_mean"),
                          ("polars", "polars_counts_and_mean"),
                          ("duckdb", "duckdb_counts_and_mean"))),
    "logins": ("ndjson", "every actor.login into a list (Values into=)",
               local(("jolvan", "jolvan_logins"), ("orjson", "orjson_logins"),
                     ("msgspec", "msgspec_logins"), ("polars", "polars_logins"))),
    "gzip": ("gzip", "distinct repo.name + sum repo.id over the gzip file",
             tools("query_peers", "TOOLS", [("jolvan", "jolvan"), ("polars", "polars"),
                                            ("duckdb", "duckdb")])
             + local(("orjson", "orjson_gzip_distinct_and_sum"))),
    "array": ("array", "[*].repo.name of one JSON array (items)",
              tools("items_peers", "TOOLS", [("jolvan", "jolvan")])
              + local(("msgspec", "msgspec_array_names"), ("orjson", "orjson_array_names"))
              + tools("items_peers", "TOOLS", [("ijson", "ijson")])),
    "array_query": ("array", "distinct [*].repo.name + sum [*].repo.id of the array (Query)",
                    local(("jolvan", "jolvan_array_query"), ("msgspec", "msgspec_array_query"),
                          ("duckdb", "duckdb_array_query"))),
    "table": ("ndjson", "table() of four columns -> polars",
              tools("table_peers", "TOOLS", [("jolvan", "jolvan->polars"), ("polars", "polars"),
                                             ("duckdb", "duckdb->polars"),
                                             ("pyarrow", "pyarrow")])),
    "group_by": ("ndjson", "group_by(type): count, sum, count_unique",
                 tools("group_by_peers", "TOOLS", [("jolvan", "jolvan"), ("duckdb", "duckdb"),
                                                   ("polars", "polars")])),
    "describe": ("ndjson", "describe(): fields and types",
                 tools("describe_peers", "TOOLS", [("jolvan", "jolvan"),
                                                   ("polars", "polars schema"),
                                                   ("duckdb", "duckdb DESCRIBE")])),
    "ndjson_whole": ("ndjson", "write NDJSON: whole rows payload.commits[*]",
                     tools("output_peers", "TASKS", [("jolvan", "jolvan"), ("jq", "jq"),
                                                     ("duckdb", "duckdb")],
                           keys_prefix=("whole_rows",), output=True)),
    "ndjson_projected": ("ndjson", "write NDJSON: three fields per event",
                         tools("output_peers", "TASKS", [("jolvan", "jolvan"), ("jq", "jq"),
                                                         ("duckdb", "duckdb")],
                               keys_prefix=("projected",), output=True)),
    "parquet": ("ndjson", "write parquet: four columns, zstd",
                tools("output_peers", "TASKS", [("jolvan", "jolvan"), ("duckdb", "duckdb"),
                                                ("polars", "polars")],
                      keys_prefix=("parquet",), output=True)),
}

# Workloads that take a limit (items) get it as a second argument.
EXTRA_ARGS = {("items_peers", "TOOLS"): (None,)}


def make_inputs(size_mb, needed):
    name = "events.ndjson" if size_mb == 600 else f"events_{size_mb}mb.ndjson"
    ndjson = ensure_events(DATA / name, size_mb * 1_000_000)
    inputs = {"ndjson": ndjson}
    if "gzip" in needed:
        gz = ndjson.with_name(ndjson.name + ".gz")
        if not gz.exists() or gz.stat().st_mtime < ndjson.stat().st_mtime:
            with open(ndjson, "rb") as source, gzip.open(gz, "wb", compresslevel=6) as out:
                shutil.copyfileobj(source, out, 1 << 22)
        inputs["gzip"] = gz
    if "array" in needed:
        array_name = "events_array.json" if size_mb == 600 else f"events_array_{size_mb}mb.json"
        inputs["array"] = items_peers.ensure_events_array(DATA / array_name,
                                                          size_mb * 1_000_000)
    page_cache.read_all_back_from_disk(inputs.values())
    return inputs


def run_workload(key, inputs, repeat, scratch):
    kind, _, entries = WORKLOADS[key]
    path = inputs[kind]
    rows = []
    for label, module, name, keys, output in entries:
        args = [path]
        after = None
        if output:
            out = pathlib.Path(scratch) / f"{key}.{label}.out"
            args.append(out)
            after = lambda out=out: out.unlink(missing_ok=True)  # noqa: E731
        args.extend(EXTRA_ARGS.get((module, name), ()))
        run = runner.best_of(repeat, module, name, *args, keys=keys, after_each=after)
        rows.append((label, run))
        status = "failed: " + run.error if run.failed else f"{run.seconds:.2f} s"
        print(f"  {key} / {label}: {status}", file=sys.stderr, flush=True)
    return rows


def print_table(results, inputs):
    print(f"{'workload':<18}{'tool':<10}{'seconds':>9}{'MB/s':>8}{'peak MB':>9}"
          f"{'peer/jolvan':>13}  answer")
    summary = []
    for key, rows in results.items():
        megabytes = inputs[WORKLOADS[key][0]].stat().st_size / 1e6
        base = rows[0][1]
        for label, run in rows:
            if run.failed:
                print(f"{key:<18}{label:<10}{'failed':>9}  {run.error[:80]}")
                continue
            ratio = "" if label == "jolvan" or base.failed else f"{run.seconds / base.seconds:.2f}"
            answer = str(run.answer)[:40]
            print(f"{key:<18}{label:<10}{run.seconds:>9.2f}{megabytes / run.seconds:>8.0f}"
                  f"{run.peak_mb:>9.0f}{ratio:>13}  {answer}")
        peers = [(run.seconds, label) for label, run in rows[1:] if not run.failed]
        if peers and not base.failed:
            seconds, label = min(peers)
            summary.append((key, label, seconds / base.seconds))
    print(f"\n{'workload':<18}{'fastest peer':<14}{'peer time / jolvan time':>24}")
    for key, label, ratio in summary:
        print(f"{key:<18}{label:<14}{ratio:>24.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=600,
                        help="size of the generated NDJSON file (and of the JSON array)")
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    parser.add_argument("--quick", action="store_true",
                        help="a 20 MB file and one run each: checks that everything runs")
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated subset of: " + ", ".join(WORKLOADS))
    args = parser.parse_args()
    if args.quick:
        args.size_mb, args.repeat = 20, 1
    chosen = [w for w in args.workloads.split(",") if w]
    unknown = [w for w in chosen if w not in WORKLOADS]
    if unknown:
        parser.error(f"unknown workloads: {', '.join(unknown)}")
    inputs = make_inputs(args.size_mb, {WORKLOADS[w][0] for w in chosen})
    with open("/proc/loadavg") as load:
        busy = load.read().split()[0]
    print(f"inputs: {', '.join(f'{k} {p.name} ({p.stat().st_size / 1e6:,.0f} MB)' for k, p in inputs.items())}")
    print(f"best of {args.repeat} run(s), each tool in its own process; load average {busy}\n")

    results = {}
    with tempfile.TemporaryDirectory(dir=DATA) as scratch:
        for key in chosen:
            results[key] = run_workload(key, inputs, args.repeat, scratch)
    print_table(results, inputs)

    megabytes = inputs["ndjson"].stat().st_size / 1e6
    print(f"\njolvan, distinct repo.name + sum repo.id on {inputs['ndjson'].name} "
          f"({megabytes:,.0f} MB):")
    rates = {}
    for label in THREADS:
        run = runner.best_of(args.repeat, "run_all", "THREADS", inputs["ndjson"], keys=(label,))
        if run.failed:
            print(f"  {label}: failed: {run.error}")
            continue
        rates[label] = megabytes / run.seconds
        print(f"  {label}: {run.seconds:.2f} s, {rates[label]:,.0f} MB/s, "
              f"{run.cpu_seconds:.2f} CPU s, peak {run.peak_mb:.0f} MB")
    if len(rates) == 2:
        print(f"  max_threads=2 / max_threads=1 throughput: "
              f"{rates['max_threads=2'] / rates['max_threads=1']:.2f}")


if __name__ == "__main__":
    main()
