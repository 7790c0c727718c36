"""Lazy iteration over one large JSON document: jolvan.items() against ijson.items().

The document is a single top-level array of GitHub-style events (at least 500 MB by default,
written once to bench/data/events_array.json from the templates of examples/sample_events.py).
Two tasks, each timed in a fresh process, best of --repeat runs:
  first10  take the first 10 values of [*].repo.name and stop
  all      iterate over every value of [*].repo.name
Prints seconds per tool and task, and ijson's time divided by jolvan's.

Run: ./bench/setup.sh && .venv/bin/python bench/items_peers.py [--size-mb 500] [--repeat 3]
"""

import argparse
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from sample_events import iter_events  # noqa: E402

import runner  # noqa: E402

DATA = HERE / "data" / "events_array.json"
QUERY = "[*].repo.name"


def write_events_array(path, target_bytes, seed=2013):
    """Writes `[event,\\nevent,...]` until the file holds at least `target_bytes`; returns the
    number of events. The events are those of sample_events.iter_events."""
    path.parent.mkdir(parents=True, exist_ok=True)
    written = 0
    count = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write("[\n")
        chunk = []
        for event in iter_events(seed):
            if written >= target_bytes:
                break
            piece = event if count == 0 else ",\n" + event
            chunk.append(piece)
            written += len(piece)
            count += 1
            if len(chunk) >= 10000:
                out.write("".join(chunk))
                chunk.clear()
        chunk.append("\n]\n")
        out.write("".join(chunk))
    return count


def ensure_events_array(path, target_bytes):
    if not (path.exists() and path.stat().st_size >= target_bytes):
        write_events_array(path, target_bytes)
    return path


# ---- The tools: each returns (number of values taken, last value) ----------------------------

def jolvan_values(path, limit):
    import itertools

    import jolvan

    values = jolvan.items(str(path), QUERY)
    taken = 0
    last = None
    for last in itertools.islice(values, limit):
        taken += 1
    return taken, last


def ijson_backend():
    """ijson's fastest installed backend."""
    import ijson

    for name in ("yajl2_c", "yajl2_cffi", "yajl2", "python"):
        try:
            return ijson.get_backend(name), name
        except ImportError:
            continue
    raise ImportError("no ijson backend")


def ijson_values(path, limit):
    import itertools

    backend, _ = ijson_backend()
    taken = 0
    last = None
    with open(path, "rb") as f:
        for last in itertools.islice(backend.items(f, "item.repo.name"), limit):
            taken += 1
    return taken, last


TOOLS = {"jolvan": jolvan_values, "ijson": ijson_values}
TASKS = {"first10": 10, "all": None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    path = ensure_events_array(DATA, args.size_mb * 1_000_000)
    megabytes = path.stat().st_size / 1e6
    print(f"file: {path} ({megabytes:,.0f} MB, one JSON array of events)")
    print(f"query: {QUERY} (ijson prefix item.repo.name, backend {ijson_backend()[1]})\n")

    best = {}
    for task in TASKS:
        for tool in TOOLS:
            run = runner.best_of(args.repeat, "items_peers", "TOOLS", path, TASKS[task],
                                 keys=(tool,))
            if run.failed:
                raise SystemExit(f"{tool} failed on {task}: {run.error}")
            best[task, tool] = (run.seconds, run.answer)
        answers = {tool: best[task, tool][1] for tool in TOOLS}
        if answers["jolvan"] != answers["ijson"]:
            print(f"warning: {task}: the tools disagree: {answers}")

    print(f"{'task':<10}{'tool':<8}{'seconds':>10}{'values':>12}{'x jolvan':>10}")
    for task in TASKS:
        base = best[task, "jolvan"][0]
        for tool in TOOLS:
            seconds, (taken, _) = best[task, tool]
            print(f"{task:<10}{tool:<8}{seconds:>10.3f}{taken:>12,}{seconds / base:>10.1f}")


if __name__ == "__main__":
    main()
