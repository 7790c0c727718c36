"""What jolvan does, on a few hundred MB of GitHub-style events: one pass, many answers."""

import pathlib
import sys
import time

import jolvan
from sample_events import ensure_events

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "data" / "events.ndjson"


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000_000
    started = time.perf_counter()
    path = ensure_events(SAMPLE, size)
    megabytes = path.stat().st_size / 1e6
    print(f"sample: {path} ({megabytes:,.0f} MB, made in {time.perf_counter() - started:.1f} s)")
    print(f"stage-1 kernel: {jolvan._active_kernel()}\n")

    pushes = []
    queries = {
        "type": [jolvan.Count(), jolvan.ValueCounts()],
        "repo.name": jolvan.CountUnique(),
        "actor.login": [jolvan.CountUnique(), jolvan.Mode()],
        "payload.size": [jolvan.Sum(), jolvan.Mean(), jolvan.Max()],
        "payload.commits[*].author.email": jolvan.CountUnique(),
        "payload.commits[0].sha": jolvan.Values(into=pushes),
        "created_at": [jolvan.Min(), jolvan.Max(), jolvan.Types()],
    }
    started = time.perf_counter()
    q = jolvan.Query(str(path), queries)
    seconds = time.perf_counter() - started

    events = q.result(query="type")
    print(f"events:                  {events.count():,}")
    for kind, n in sorted(events.value_counts().items(), key=lambda kv: -kv[1]):
        print(f"  {kind:<22} {n:,}")
    print(f"distinct repositories:   {q.result(query='repo.name').count_unique():,}")
    actors = q.result(query="actor.login")
    (top, top_count), *_ = actors.mode()
    print(f"distinct actors:         {actors.count_unique():,} (most active: {top}, {top_count:,} events)")
    size = q.result(query="payload.size")
    print(f"commits pushed:          {size.sum():,.0f} (mean {size.mean():.2f} per push, max {size.max():.0f})")
    print(f"distinct author e-mails: {q.result(query='payload.commits[*].author.email').count_unique():,}")
    print(f"first commit of pushes:  {len(pushes):,} shas streamed into a list, e.g. {pushes[0]}")
    created = q.result(query="created_at")
    print(f"created_at:              types {sorted(created.types())}; strings are not numbers, "
          f"so min/max skip them ({created.agg_skipped():,} skipped)")
    print(f"\n{len(queries)} queries, {sum(len(a) if isinstance(a, list) else 1 for a in queries.values())} "
          f"accumulators, one pass in {q.mode} mode: {seconds:.2f} s, {megabytes / seconds:,.0f} MB/s")


if __name__ == "__main__":
    main()
