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
        elif case == "table":
            jolvan.table(path, "", {"k": "k", "s": "s"})
        elif case == "table batches":
            for _ in jolvan.table_batches(path, "", {"k": "k", "s": "s"}, batch_rows=10**7):
                pass
        elif case == "group_by":
            jolvan.group_by(path, "", "s", {"n": ("count_unique", "k")})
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
TABLE_CASES = ["table", "table batches", "group_by"]


@pytest.fixture(scope="module")
def many_integers(tmp_path_factory):
    # Four million distinct integers, about 36 MB of text and far more as values.
    path = tmp_path_factory.mktemp("oom") / "integers.json"
    path.write_text(json.dumps(list(range(10_000_000, 14_000_000))))
    return str(path)


@pytest.fixture(scope="module")
def many_records(tmp_path_factory):
    # Three million NDJSON records with distinct numbers and names, about 97 MB.
    path = tmp_path_factory.mktemp("oom") / "records.ndjson"
    with open(path, "w") as out:
        for start in range(0, 3_000_000, 100_000):
            out.write("".join(f'{{"k":{i},"s":"name {i}"}}\n'
                              for i in range(start, start + 100_000)))
    return str(path)


def run_child(path, case, headroom):
    child = subprocess.run([sys.executable, "-c", CHILD, path, case, str(headroom)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split("\n")[:2] == ["MemoryError", "6.0"], child.stdout + child.stderr


@pytest.mark.parametrize("case", CASES)
def test_running_out_of_memory_raises_memory_error(many_integers, case):
    run_child(many_integers, case, (48 if case == "compiling" else 160) << 20)


@pytest.mark.parametrize("case", TABLE_CASES)
def test_running_out_of_memory_in_tables_raises_memory_error(many_records, case):
    run_child(many_records, case, 160 << 20)
