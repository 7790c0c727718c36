"""One jolvan.dask.query run on a LocalCluster beside one local jolvan.Query over the same files:
generated GitHub-style events split into parts, the same queries, the same machine.

The local Query scans the parts on its worker threads and answers per file; the Dask run scans
one file per task on worker processes and merges the per-file results on the client. Run with
./bench/setup.sh && .venv/bin/python bench/dask_vs_local.py [--parts N] [--part-mb M].
"""

import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import write_events  # noqa: E402

import jolvan  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data"
QUERIES = {"repo.name": ["count_unique"], "actor.login": ["count_unique"],
           "payload.size": ["sum", "mean", "max"], "type": ["value_counts"]}


def parts(count, megabytes):
    paths = []
    for seed in range(count):
        path = DATA / f"events_part{seed}_{megabytes}mb.ndjson"
        if not path.exists() or path.stat().st_size < megabytes << 20:
            write_events(path, megabytes << 20, seed=seed)
        paths.append(path)
    return paths


def best_of(repeat, run):
    best, answer = None, None
    for _ in range(repeat):
        started = time.perf_counter()
        answer = run()
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    return best, answer


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--parts", type=int, default=4)
    parser.add_argument("--part-mb", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import distributed

    import jolvan.dask

    paths = parts(args.parts, args.part_mb)
    total_mb = sum(p.stat().st_size for p in paths) / 2**20
    print(f"{len(paths)} parts, {total_mb:.0f} MiB of NDJSON events; queries {QUERIES}")

    local_seconds, local = best_of(args.repeat, lambda: jolvan.Query([str(p) for p in paths], QUERIES))
    sizes = sum(local.result(i, "payload.size").sum() for i in range(local.n_sources))

    started = time.perf_counter()
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        start_seconds = time.perf_counter() - started
        dask_seconds, merged = best_of(
            args.repeat, lambda: jolvan.dask.query([str(p) for p in paths], QUERIES, client=client))
        # One scanning thread per task, as many as the workers have.
        batched_seconds, _ = best_of(args.repeat, lambda: jolvan.dask.query(
            [str(p) for p in paths], QUERIES, client=client, mode="batched", max_threads=1))
    assert merged.result("payload.size").sum() == sizes

    rows = [("local jolvan.Query (per-file results)", local_seconds),
            ("jolvan.dask.query, 2 worker processes", dask_seconds),
            ("  the same, mode='batched', max_threads=1", batched_seconds)]
    for name, seconds in rows:
        print(f"{name:42s} {seconds:7.3f} s  {total_mb / seconds:7.0f} MiB/s")
    print(f"{'LocalCluster start (not in the row above)':42s} {start_seconds:7.3f} s")
    print("merged:", {text: repr(merged.result(text)) for text in QUERIES})


if __name__ == "__main__":
    main()
