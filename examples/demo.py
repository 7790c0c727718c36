"""What jolvan does, on a few hundred MB of GitHub-style events: one pass, many answers."""

import gzip
import pathlib
import shutil
import sys
import time

import jolvan
from sample_events import ensure_events

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "data" / "events.ndjson"
PARTS = HERE / "data" / "parts"


def gzip_copy(path):
    """A gzip copy of the sample, made once."""
    target = path.with_name(path.name + ".gz")
    if not target.exists() or target.stat().st_mtime < path.stat().st_mtime:
        with open(path, "rb") as src, gzip.open(target, "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
    return target


def split_copy(path, parts=4):
    """The sample cut into `parts` NDJSON files in one directory, made once."""
    names = [PARTS / f"events-{i:02d}.ndjson" for i in range(parts)]
    if all(n.exists() and n.stat().st_mtime >= path.stat().st_mtime for n in names):
        return names
    PARTS.mkdir(parents=True, exist_ok=True)
    lines = path.read_bytes().splitlines(keepends=True)
    step = (len(lines) + parts - 1) // parts
    for i, name in enumerate(names):
        name.write_bytes(b"".join(lines[i * step:(i + 1) * step]))
    return names


def compressed_and_split(path, megabytes):
    print("\nThe same question over other forms of the same data:")
    started = time.perf_counter()
    gz = gzip_copy(path)
    parts = split_copy(path)
    print(f"(made {gz.name}, {gz.stat().st_size / 1e6:,.0f} MB, and {len(parts)} part files "
          f"in {time.perf_counter() - started:.1f} s)")
    for label, sources in [(f"{gz.name} (gzip)", str(gz)),
                           (f"{PARTS.name}/*.ndjson (glob, {len(parts)} files in parallel)",
                            str(PARTS / "*.ndjson"))]:
        started = time.perf_counter()
        q = jolvan.Query(sources, "repo.name", ["count", "count_unique"])
        seconds = time.perf_counter() - started
        counts = [q.result(source=i).count() for i in range(q.n_sources)]
        print(f"  {label:<44} {sum(counts):>9,} events in {q.n_sources} source(s), "
              f"{seconds:5.2f} s, {megabytes / seconds:,.0f} MB/s of JSON")


def per_type(path, megabytes):
    print("\nOne row per event type, in one more pass (group_by):")
    started = time.perf_counter()
    t = jolvan.group_by(str(path), "", "type",
                        {"events": "count", "commits": ("sum", "payload.size"),
                         "actors": ("count_unique", "actor.login"),
                         "first_seen": ("first", "created_at")})
    seconds = time.perf_counter() - started
    columns = t.to_dict()
    print(f"  {'type':<22} {'events':>9} {'commits':>9} {'actors':>7}  first seen")
    for kind, n, commits, actors, first in zip(columns["type"], columns["events"].tolist(),
                                               columns["commits"], columns["actors"].tolist(),
                                               columns["first_seen"]):
        commits = "" if commits is None else f"{commits:,}"
        print(f"  {kind:<22} {n:>9,} {commits:>9} {actors:>7,}  {first}")
    print(f"  {t.n_rows} groups in {seconds:.2f} s, {megabytes / seconds:,.0f} MB/s")


def what_is_in_it(path, megabytes):
    """Before any question: which paths the file holds, of which types, how varied."""
    started = time.perf_counter()
    description = jolvan.describe(str(path))
    seconds = time.perf_counter() - started
    lines = repr(description).splitlines()
    print("\n".join(lines[:14]))
    print(f"... ({len(description)} paths in all, profiled in {seconds:.2f} s, "
          f"{megabytes / seconds:,.0f} MB/s)\n")


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000_000
    started = time.perf_counter()
    path = ensure_events(SAMPLE, size)
    megabytes = path.stat().st_size / 1e6
    print(f"sample: {path} ({megabytes:,.0f} MB, made in {time.perf_counter() - started:.1f} s)")
    print(f"stage-1 kernel: {jolvan._active_kernel()}\n")
    what_is_in_it(path, megabytes)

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
    per_type(path, megabytes)
    compressed_and_split(path, megabytes)


if __name__ == "__main__":
    main()
