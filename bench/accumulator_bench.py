"""CPU seconds of jolvan's accumulators on the generated NDJSON events, one workload at a time.

Workloads: distinct repo.name + sum repo.id; value counts of type + mean payload.size; every
actor.login into a list (Values(into=...)) and through items(). Each runs --runs times in this
process; the table shows the best CPU seconds (user + system, both threads) and wall seconds.
--dense runs them on a file of the same events cut down to the fields the workloads read, where
the accumulators rather than the scan take most of the time.

    .venv/bin/python bench/accumulator_bench.py [--size-mb 600] [--runs 3] [--dense]
"""

import argparse
import json
import pathlib
import resource
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"
DENSE = DATA.with_name("events_dense.ndjson")


def ensure_dense(events, target_bytes):
    """The events with only repo, actor.login, type and payload.size, repeated to the size."""
    if DENSE.exists() and DENSE.stat().st_size >= target_bytes:
        return DENSE
    lines = []
    with open(events, encoding="utf-8") as f:
        for line in f:
            event = json.loads(line)
            cut = {"repo": event["repo"], "actor": {"login": event["actor"]["login"]},
                   "type": event["type"], "payload": {"size": event["payload"].get("size")}}
            lines.append(json.dumps(cut, separators=(",", ":")) + "\n")
    block = "".join(lines)
    with open(DENSE, "w", encoding="utf-8") as out:
        written = 0
        while written < target_bytes:
            out.write(block)
            written += len(block)
    return DENSE


def distinct_and_sum(jolvan, path):
    q = jolvan.Query(path, {"repo.name": "count_unique", "repo.id": "sum"})
    return q.result(query=0).count_unique(), q.result(query=1).sum()


def counts_and_mean(jolvan, path):
    q = jolvan.Query(path, {"type": "value_counts", "payload.size": "mean"})
    return len(q.result(query=0).value_counts()), q.result(query=1).mean()


def logins_into_list(jolvan, path):
    logins = []
    jolvan.Query(path, {"actor.login": jolvan.Values(into=logins)})
    return len(logins)


def logins_through_items(jolvan, path):
    return sum(1 for _ in jolvan.items(path, "actor.login"))


WORKLOADS = [
    ("distinct repo.name + sum repo.id", distinct_and_sum),
    ("value counts of type + mean payload.size", counts_and_mean),
    ("every actor.login into a list", logins_into_list),
    ("every actor.login through items()", logins_through_items),
]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dense", action="store_true")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    if args.dense:
        path = ensure_dense(path, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6

    import jolvan

    print(f"{path.name}: {megabytes:.0f} MB, best of {args.runs} runs")
    print(f"{'workload':<44}{'cpu s':>8}{'wall s':>8}{'MB/s':>8}  answer")
    for name, workload in WORKLOADS:
        best_cpu, best_wall, answer = float("inf"), float("inf"), None
        for _ in range(args.runs):
            cpu, wall = cpu_seconds(), time.perf_counter()
            answer = workload(jolvan, str(path))
            best_cpu = min(best_cpu, cpu_seconds() - cpu)
            best_wall = min(best_wall, time.perf_counter() - wall)
        print(f"{name:<44}{best_cpu:>8.2f}{best_wall:>8.2f}{megabytes / best_wall:>8.0f}  {answer}")


if __name__ == "__main__":
    main()
