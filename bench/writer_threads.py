"""The writers over one big NDJSON file with 1, 2, 4 and 15 processors: the jolvan workloads of
output_peers.py (whole rows, projected rows, parquet with the default and with 4096-row batches)
and write_csv, each in a fresh process whose processor set (and so its thread budget) is cut
down with sched_setaffinity. Prints wall and CPU seconds and peak resident memory per run.
Run: .venv/bin/python bench/writer_threads.py [--size-mb 500] [--threads 1,2,4,15]
"""

import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from sample_events import ensure_events  # noqa: E402

import output_peers  # noqa: E402
import runner  # noqa: E402


def jolvan_csv(path, out):
    import jolvan
    return jolvan.write_csv(str(path), str(out), "", output_peers.COLUMNS)


def jolvan_projected_zstd(path, out):
    import jolvan
    return jolvan.write_ndjson(str(path), str(out) + ".zst", "", fields=output_peers.FIELDS)


TASKS = {
    "whole_rows": output_peers.jolvan_whole_rows,
    "projected": output_peers.jolvan_projected,
    "projected_zst": jolvan_projected_zstd,
    "parquet": output_peers.jolvan_parquet,
    "parquet_4k": output_peers.jolvan_parquet_small_batches,
    "csv": jolvan_csv,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--threads", default="1,2,4,15")
    parser.add_argument("--tasks", default=",".join(TASKS))
    parser.add_argument("--repeat", type=int, default=1, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events(output_peers.DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB of NDJSON events)")
    everything = sorted(os.sched_getaffinity(0))
    print(f"{'task':<14}{'threads':>8}{'wall s':>9}{'cpu s':>9}{'MB/s':>8}{'peak MB':>9}  written")
    with tempfile.TemporaryDirectory(dir=path.parent) as scratch:
        for task in args.tasks.split(","):
            for threads in (int(t) for t in args.threads.split(",")):
                out = pathlib.Path(scratch) / f"{task}.out"
                os.sched_setaffinity(0, everything[:threads])
                try:
                    run = runner.best_of(args.repeat, "writer_threads", "TASKS", path, out,
                                         keys=(task,), label=task,
                                         after_each=lambda: [p.unlink() for p in
                                                             pathlib.Path(scratch).iterdir()])
                finally:
                    os.sched_setaffinity(0, everything)
                if run.failed:
                    print(f"{task:<14}{threads:>8}  failed: {run.error}")
                    continue
                print(f"{task:<14}{threads:>8}{run.seconds:>9.2f}{run.cpu_seconds:>9.2f}"
                      f"{megabytes / run.seconds:>8.0f}{run.peak_mb:>9.0f}  {run.answer}",
                      flush=True)


if __name__ == "__main__":
    main()
