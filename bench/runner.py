"""Runs one benchmark function in a fresh Python process and reports what it cost.

Every peer benchmark measures each tool in a process of its own, so that one tool's imports,
caches and memory do not colour another's figures. `measure` runs `module.name[key...](*args)`
from the bench folder in a child interpreter and returns its wall seconds, the CPU seconds of all
its threads, its answer (anything JSON can carry) and its peak resident memory, the larger of the
child's own and that of any process it waited for (jq, for example). Linux only (/proc). `best_of` keeps the fastest
of several runs.
"""

import dataclasses
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

_CHILD = """
import json, resource, sys, time
sys.path.insert(0, {here!r})
import {module} as bench
target = getattr(bench, {name!r})
for key in {keys!r}:
    target = target[key]
warm = getattr(bench, "warm_imports", None)
if warm is not None:
    warm({label!r})
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu = usage.ru_utime + usage.ru_stime
started = time.perf_counter()
answer = target(*{args!r})
seconds = time.perf_counter() - started
usage = resource.getrusage(resource.RUSAGE_SELF)
children = resource.getrusage(resource.RUSAGE_CHILDREN)
# The kernel's high-water mark of this process's own memory; ru_maxrss would also count the
# parent's memory at the fork that started this interpreter.
with open("/proc/self/status") as status:
    peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps([seconds, usage.ru_utime + usage.ru_stime - cpu + children.ru_utime
                  + children.ru_stime, answer, max(peak_kib, children.ru_maxrss)]))
"""


@dataclasses.dataclass
class Run:
    """One child's figures; `error` holds the last line of its error output when it failed."""
    seconds: float | None
    cpu_seconds: float | None
    answer: object
    peak_mb: float | None
    error: str | None = None

    @property
    def failed(self):
        return self.error is not None


def measure(module, name, *args, keys=(), label=None):
    """Runs bench/<module>.py's `name` (indexed by `keys`, for tables of functions) with `args`
    in a fresh interpreter. A module may define warm_imports(label), called before the clock
    starts so that import time is left out; `label` defaults to the last key."""
    if label is None:
        label = keys[-1] if keys else name
    code = _CHILD.format(here=str(HERE), module=module, name=name, keys=tuple(keys),
                         label=label, args=tuple(str(a) if isinstance(a, pathlib.Path) else a
                                                 for a in args))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return Run(None, None, None, None, error=lines[-1] if lines else "failed")
    seconds, cpu_seconds, answer, max_rss_kib = json.loads(done.stdout.strip().splitlines()[-1])
    return Run(seconds, cpu_seconds, answer, max_rss_kib / 1024)


def best_of(repeat, module, name, *args, keys=(), label=None, after_each=None):
    """The fastest of `repeat` runs of measure(); a failed run ends the series and is returned.
    `after_each`, when given, is called after every run (to remove an output file, say)."""
    best = None
    for _ in range(max(1, repeat)):
        run = measure(module, name, *args, keys=keys, label=label)
        if after_each is not None:
            after_each()
        if run.failed:
            return run
        if best is None or run.seconds < best.seconds:
            best = run
    return best
