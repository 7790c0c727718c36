"""How one big source scales with threads: Query over the generated NDJSON events with
max_threads=1 and 2 (and the pipelined mode for comparison), each run in its own process.
--workload group_by, describe or table measures those calls instead, which take no
max_threads: one thread is mode="batched" (never split), two is the mode left to the run.

Prints wall and CPU seconds and the CPU seconds of the busiest thread, sampled from /proc while
the run goes on. On a machine shared with other work the wall time says little (the scheduler
shares the cores between sessions, not threads); the busiest thread's CPU is the wall time the
run would take with a core per thread. Run: .venv/bin/python bench/thread_scaling.py
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"

# Run inside a child: samples the CPU seconds of every other thread of the process from /proc
# while the run goes on, into `seen`; the run sets `done` and joins `sampler`.
THREAD_SAMPLER = r"""
tick = os.sysconf("SC_CLK_TCK")

def cpu_of(tid):
    fields = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

before = {tid: cpu_of(tid) for tid in os.listdir("/proc/self/task")}
seen, done = {}, threading.Event()

def sample():
    while not done.is_set():
        for tid in os.listdir("/proc/self/task"):
            if int(tid) != threading.get_native_id():
                try:
                    seen[tid] = cpu_of(tid) - before.get(tid, 0.0)
                except OSError:
                    pass
        done.wait(0.005)

sampler = threading.Thread(target=sample)
sampler.start()
"""

CHILD = r"""
import json, os, sys, threading, time
import jolvan
path, threads, mode, workload = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
""" + THREAD_SAMPLER + r"""
kwargs = {} if mode == "auto" else {"mode": mode}
if workload != "query" and threads == 1:
    kwargs = {"mode": "batched"}
wall, cpu = time.perf_counter(), time.process_time()
if workload == "query":
    q = jolvan.Query(path, {"repo.name": "count_unique", "payload.size": "sum"},
                     max_threads=threads, **kwargs)
elif workload == "group_by":
    t = jolvan.group_by(path, "", "type", {"n": "count", "size": ("sum", "payload.size"),
                                           "actors": ("count_unique", "actor.login")}, **kwargs)
elif workload == "describe":
    d = jolvan.describe(path, **kwargs)
else:
    t = jolvan.table(path, "", {"type": "type", "login": "actor.login",
                                "size": "payload.size"}, **kwargs)
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
done.set()
sampler.join()
if workload == "query":
    resolved, answer = q.mode, [q.result(query=0).count_unique(), q.result(query=1).sum()]
elif workload == "describe":
    resolved, answer = kwargs.get("mode", "auto"), [len(d.paths()), d.bytes_scanned]
else:
    resolved, answer = kwargs.get("mode", "auto"), [t.n_rows]
print(json.dumps([wall, cpu, max(seen.values(), default=0.0), resolved, answer]))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=600)
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    # The pipelined mode spins while it waits for its stage-1 thread: on a machine whose cores
    # are taken by other work it can run a hundred times slower, so it is measured on request.
    parser.add_argument("--with-pipelined", action="store_true",
                        help="also max_threads=2 in pipelined mode (a single source's scan "
                             "before ranges)")
    parser.add_argument("--workload", default="query",
                        choices=["query", "group_by", "describe", "table"])
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB); {args.workload}; load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'run':<24}{'wall s':>8}{'cpu s':>8}{'busiest':>9}{'MB/s':>8}{'MB/s busiest':>14}  answer")
    runs_to_make = [(1, "auto")] + ([(2, "pipelined")] if args.with_pipelined else []) + [(2, "auto")]
    for threads, mode in runs_to_make:
        runs = []
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(threads), mode,
                                  args.workload],
                                 capture_output=True, text=True, check=True)
            runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
        wall, cpu, busiest, resolved, answer = min(runs, key=lambda run: run[0])
        busiest = min(run[2] for run in runs)
        name = f"max_threads={threads} {mode}"
        print(f"{name:<24}{wall:>8.2f}{cpu:>8.2f}{busiest:>9.2f}{megabytes / wall:>8.0f}"
              f"{megabytes / busiest:>14.0f}  {resolved}: {answer}")


if __name__ == "__main__":
    main()
