"""jolvan and its fastest peers on table() and group_by(), run in turn rather than one tool after
the other: on a machine whose speed moves with other tenants' load, a run of one tool's repeats
followed by the next tool's compares different moments; taking turns spreads the drift over
every tool. Each run is a process of its own (bench/runner.py); the best of --rounds is kept.
The input is first put in the page cache as a file read from disk sits there (page_cache.py).

Run: .venv/bin/python bench/alternating.py [--rounds N] (pin it with taskset to compare cores).
"""

import argparse
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import page_cache  # noqa: E402
import runner  # noqa: E402

# workload -> the peer table module and its tools, jolvan first
WORKLOADS = {
    "table": ("table_peers", ["jolvan->polars", "duckdb->polars", "pyarrow"]),
    "group_by": ("group_by_peers", ["jolvan", "duckdb"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4, help="turns each tool gets")
    parser.add_argument("--input", default=str(HERE / "data" / "events.ndjson"))
    args = parser.parse_args()
    page_cache.read_back_from_disk(args.input)
    best = {}
    for _ in range(args.rounds):
        for workload, (module, tools) in WORKLOADS.items():
            for tool in tools:
                run = runner.best_of(1, module, "TOOLS", args.input, keys=(tool,))
                if not run.failed:
                    key = (workload, tool)
                    best[key] = min(best.get(key, float("inf")), run.seconds)
    for workload, (_, tools) in WORKLOADS.items():
        jolvan = best.get((workload, tools[0]))
        peers = [(best[(workload, t)], t) for t in tools[1:] if (workload, t) in best]
        if jolvan is None or not peers:
            print(f"{workload}: a run failed")
            continue
        seconds, peer = min(peers)
        print(f"{workload:<10} jolvan {jolvan:.3f} s, fastest peer {peer} {seconds:.3f} s, "
              f"peer / jolvan {seconds / jolvan:.2f}")


if __name__ == "__main__":
    main()
