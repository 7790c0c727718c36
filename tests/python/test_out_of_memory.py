"""Running out of memory raises MemoryError and the process lives on: each case runs in a child
process whose address space is limited a little above what it uses at the start."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource, sys
    import jolvan

    def address_space():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    path, case, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
    limit = address_space() + headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        if case == "count_unique":
            jolvan.Query(path, "[*]", "count_unique", mode="batched")
        elif case == "count_unique pipelined":
            jolvan.Query(path, "[*]", "count_unique", mode="pipelined")
        elif case == "value_counts":
            jolvan.Query(path, "[*]", "value_counts")
        elif case == "mode of the root":
            jolvan.Query(path, "", "mode")
        elif case == "items of the root":
            for _ in jolvan.items(path, ""):
                pass
        elif case == "values into a list":
            jolvan.Query(path, "", jolvan.Values(into=[]))
        elif case == "several sources on workers":
            jolvan.Query([path, path, path], "[*]", "count_unique")
        elif case == "compiling":
            jolvan.Query(b"{}", "(*|[*])*.x" + ".*" * 18, "count")
        print("no error")
    except MemoryError:
        print("MemoryError")
    # The process goes on, and the module still works.
    print(jolvan.Query(b'{"a": [1, 2, 3]}', "a[*]", "sum").result().sum())
""")

CASES = ["count_unique", "count_unique pipelined", "value_counts", "mode of the root",
         "items of the root", "values into a list", "several sources on workers", "compiling"]


@pytest.fixture(scope="module")
def many_integers(tmp_path_factory):
    # Four million distinct integers, about 36 MB of text and far more as values.
    path = tmp_path_factory.mktemp("oom") / "integers.json"
    path.write_text(json.dumps(list(range(10_000_000, 14_000_000))))
    return str(path)


@pytest.mark.parametrize("case", CASES)
def test_running_out_of_memory_raises_memory_error(many_integers, case):
    headroom = (48 if case == "compiling" else 160) << 20
    child = subprocess.run([sys.executable, "-c", CHILD, many_integers, case, str(headroom)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split("\n")[:2] == ["MemoryError", "6.0"], child.stdout + child.stderr
