"""group_by(), describe() and table() over the gzip and zstd copies of the generated NDJSON
events, with thread budgets of 1, 2, 4 and 15 processors. These calls take no max_threads: the
budget is the processors the process may run on, so each run is a child process pinned to the
first N of them (os.sched_setaffinity) with the mode left to the run.

Prints wall and CPU seconds, the CPU seconds of the busiest thread (sampled from /proc while the
run goes on: on a machine shared with other work it is the wall time the run would take with a
core per thread) and the peak resident memory. --python runs the children with another
interpreter (another build of jolvan), for before-and-after figures. Run:
.venv/bin/python bench/compressed_clients.py [--size-mb 500] [--python OTHER/bin/python]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from thread_scaling import THREAD_SAMPLER  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data" / "events.ndjson"

CHILD = r"""
import json, os, resource, sys, threading, time
path, processors, workload = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:processors])
import jolvan
""" + THREAD_SAMPLER + r"""
wall, cpu = time.perf_counter(), time.process_time()
if workload == "group_by":
    t = jolvan.group_by(path, "", "type", {"n": "count", "size": ("sum", "payload.size"),
                                           "actors": ("count_unique", "actor.login")})
    answer = [t.n_rows]
elif workload == "describe":
    d = jolvan.describe(path)
    answer = [len(d.paths()), d.bytes_scanned]
else:
    t = jolvan.table(path, "", {"type": "type", "login": "actor.login", "size": "payload.size"})
    answer = [t.n_rows]
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
done.set()
sampler.join()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps([wall, cpu, max(seen.values(), default=0.0), peak, answer]))
"""


def compressed_copies(path):
    """The gzip (level 6) and zstd (level 3) copies of `path`, made once with the system tools."""
    gz, zst = path.with_name(path.name + ".gz"), path.with_name(path.name + ".zst")
    if not gz.exists() or gz.stat().st_mtime < path.stat().st_mtime:
        with open(gz, "wb") as out:
            subprocess.run(["gzip", "-6", "-c", str(path)], stdout=out, check=True)
    if not zst.exists() or zst.stat().st_mtime < path.stat().st_mtime:
        subprocess.run(["zstd", "-3", "-q", "-f", str(path), "-o", str(zst)], check=True)
    return {"gzip": gz, "zstd": zst}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=1, help="best of this many runs")
    parser.add_argument("--python", default=sys.executable, help="the children's interpreter")
    parser.add_argument("--threads", default="1,2,4,15")
    parser.add_argument("--workloads", default="group_by,describe,table")
    parser.add_argument("--codecs", default="gzip,zstd")
    args = parser.parse_args()
    path = ensure_events(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    copies = compressed_copies(path)
    print(f"file: {path} ({megabytes:,.0f} MB decoded); {args.python}; load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'codec':<6}{'call':<10}{'threads':>8}{'wall s':>8}{'cpu s':>8}{'busiest':>9}"
          f"{'peak MB':>9}{'MB/s busiest':>14}  answer")
    for codec in args.codecs.split(","):
        for workload in args.workloads.split(","):
            for threads in map(int, args.threads.split(",")):
                runs = []
                for _ in range(args.repeat):
                    out = subprocess.run([args.python, "-c", CHILD, str(copies[codec]),
                                          str(threads), workload],
                                         capture_output=True, text=True, check=True)
                    runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
                wall, cpu, _, peak, answer = min(runs, key=lambda run: run[0])
                busiest = min(run[2] for run in runs)
                print(f"{codec:<6}{workload:<10}{threads:>8}{wall:>8.2f}{cpu:>8.2f}"
                      f"{busiest:>9.2f}{peak:>9.0f}{megabytes / busiest:>14.0f}  {answer}",
                      flush=True)


if __name__ == "__main__":
    main()
