"""Deterministic NDJSON of GitHub-style events, made from the real events of the test corpus.

Each output record is one of the 30 corpus events with a fresh event id, a shifted timestamp,
and a repository and actor drawn from larger pools, so that distinct counts are meaningful.
"""

import json
import pathlib
import random

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "corpus"


def _templates():
    events = json.loads((CORPUS / "github_events.json").read_text(encoding="utf-8"))
    templates = []
    for event in events:
        event = dict(event)
        event["id"] = "@ID@"
        event["created_at"] = "@TIME@"
        event["repo"] = {"id": -111, "name": "@REPO@", "url": "https://api.github.com/repos/@REPO@"}
        actor = dict(event["actor"])
        actor["id"] = -222
        actor["login"] = "@LOGIN@"
        event["actor"] = actor
        text = json.dumps(event, separators=(",", ":"))
        text = text.replace('"@ID@"', '"{id}"').replace("@TIME@", "{time}")
        text = text.replace("-111", "{repo_id}").replace("-222", "{actor_id}")
        text = text.replace("@REPO@", "{repo}").replace("@LOGIN@", "{login}")
        templates.append(text.replace("{", "{{").replace("}", "}}")
                         .replace("{{id}}", "{id}").replace("{{time}}", "{time}")
                         .replace("{{repo_id}}", "{repo_id}").replace("{{actor_id}}", "{actor_id}")
                         .replace("{{repo}}", "{repo}").replace("{{login}}", "{login}"))
    return templates


def iter_events(seed=2013):
    """Endless deterministic event texts (one compact JSON object each, no line feed)."""
    rng = random.Random(seed)
    templates = _templates()
    repos = [f"org{rng.randrange(5000)}/project-{i}" for i in range(20000)]
    logins = [f"user{i}" for i in range(50000)]
    count = 0
    while True:
        repo_index = min(int(rng.paretovariate(1.2)) - 1, len(repos) - 1)
        actor_index = rng.randrange(len(logins))
        seconds = count * 7
        yield rng.choice(templates).format(
            id=1652857722 + count,
            time="2013-01-{:02d}T{:02d}:{:02d}:{:02d}Z".format(
                10 + seconds // 86400 % 20, seconds // 3600 % 24, seconds // 60 % 60, seconds % 60),
            repo_id=6357414 + repo_index,
            repo=repos[repo_index],
            actor_id=1000 + actor_index,
            login=logins[actor_index],
        )
        count += 1


def write_events(path, target_bytes, seed=2013):
    """Writes NDJSON events to `path` until it holds at least `target_bytes`; returns the count."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    written = 0
    count = 0
    with open(path, "w", encoding="utf-8") as out:
        lines = []
        for event in iter_events(seed):
            if written >= target_bytes:
                break
            line = event + "\n"
            lines.append(line)
            written += len(line)
            count += 1
            if len(lines) >= 10000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))
    return count


def ensure_events(path, target_bytes):
    """Reuses an earlier file of at least `target_bytes`, or writes one."""
    path = pathlib.Path(path)
    if path.exists() and path.stat().st_size >= target_bytes:
        return path
    write_events(path, target_bytes)
    return path
