"""The jolvan command line, run for real in a subprocess (`python -m jolvan` and the installed
`jolvan` script) on the corpus, its answers compared with json.loads and with the library's own
answers; errors as one line with an exit status, closed pipes, Ctrl-C and the progress bar."""

import gzip
import json
import os
import pathlib
import signal
import subprocess
import sys

import pyarrow.csv
import pyarrow.parquet
import pytest
import tqdm
import zstandard

import jolvan

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "data" / "corpus"
EVENTS = CORPUS / "github_events.json"
CELLPHONES = CORPUS / "amazon_cellphones.ndjson"
TWITTER = CORPUS / "twitter.json"
SCRIPT = pathlib.Path(sys.executable).parent / "jolvan"
TABLE_COLUMNS = {"id": "id", "type": "type", "login": "actor.login", "size": "payload.size"}


def run(*args, stdin=None, script=False, check_status=None):
    """Runs the command; returns (status, stdout bytes, stderr text)."""
    command = [str(SCRIPT)] if script else [sys.executable, "-m", "jolvan"]
    done = subprocess.run(command + [str(a) for a in args], input=stdin, capture_output=True,
                          timeout=120)
    if check_status is not None:
        assert done.returncode == check_status, done.stderr.decode()
    return done.returncode, done.stdout, done.stderr.decode()


def run_json(*args, **kwargs):
    status, out, err = run(*args, "--json", **kwargs)
    assert status == 0, err
    return json.loads(out)


def ndjson(out):
    return [json.loads(line) for line in out.splitlines()]


# ---- query --------------------------------------------------------------------------------------

def test_query_answers_as_the_library_does():
    document = run_json("query", EVENTS, "[*].type:count_unique,value_counts,types",
                        "[*].payload.size:sum", "[*].payload.size:max,mean", "[*].id")
    q = jolvan.Query(EVENTS, {"[*].type": ["count_unique", "value_counts", "types"],
                              "[*].payload.size": ["sum", "max", "mean"], "[*].id": "count"})
    types, size, ids = (q.result(0, i) for i in range(3))
    assert document == {"sources": [{"source": str(EVENTS), "results": {
        "[*].type": {"count_unique": types.count_unique(),
                     "value_counts": sorted(([k, v] for k, v in types.value_counts().items()),
                                            key=lambda kv: (-kv[1], json.dumps(kv[0]))),
                     "types": ["string"]},
        # A path named twice gathers its accumulators; a bare path means count.
        "[*].payload.size": {"sum": size.sum(), "max": size.max(), "mean": size.mean()},
        "[*].id": {"count": 30}}}]}


def test_query_reads_standard_input_and_compressed_files(tmp_path):
    gz = tmp_path / "events.json.gz"
    gz.write_bytes(gzip.compress(EVENTS.read_bytes()))
    zst = tmp_path / "events.json.zst"
    zst.write_bytes(zstandard.ZstdCompressor().compress(EVENTS.read_bytes()))
    expected = {"[*].actor.login": {"count_unique": 29}}
    for args, stdin in [(["-"], EVENTS.read_bytes()), ([gz], None), ([zst], None),
                        (["--compression", "gzip", "-"], gz.read_bytes())]:
        document = run_json("query", *args, "[*].actor.login:count_unique", stdin=stdin)
        assert document["sources"][0]["results"] == expected, args


def test_query_over_several_sources_reports_each_and_fails_for_a_bad_one(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('[{"id": 1}, {"id": ]')
    status, out, err = run("query", EVENTS, CELLPHONES, bad, "-q", "[*].id", "--json")
    assert status == 1
    document = json.loads(out)
    assert [s["source"] for s in document["sources"]] == [str(EVENTS), str(CELLPHONES), str(bad)]
    assert document["sources"][0]["results"] == {"[*].id": {"count": 30}}
    assert "error" in document["sources"][2]
    assert err.count("\n") == 1 and err.startswith(f"jolvan: error: {bad}: source 2 is malformed")


def test_query_sources_and_specs_are_told_apart():
    # Without -q the arguments after the first are sources while they name files.
    document = run_json("query", EVENTS, TWITTER, "statuses[*].id:min")
    assert [s["source"] for s in document["sources"]] == [str(EVENTS), str(TWITTER)]
    # A query that looks like JSON text or a glob stays a query.
    document = run_json("query", EVENTS, "[*]", "[*].payload.commits[*]")
    assert document["sources"][0]["results"] == {"[*]": {"count": 30},
                                                 "[*].payload.commits[*]": {"count": 16}}


def test_query_human_output_lists_every_answer():
    status, out, err = run("query", EVENTS, "[*].type:count_unique,value_counts", "[*].id")
    assert status == 0, err
    lines = out.decode().splitlines()
    assert lines[0].split() == ["[*].type", "count_unique", "7"]
    assert lines[1].split() == ["[*].type", "value_counts", '"PushEvent"', "×13"]
    assert lines[-1].split() == ["[*].id", "count", "30"]


# ---- items --------------------------------------------------------------------------------------

@pytest.mark.parametrize("options, call", [
    ([], lambda: list(jolvan.items(EVENTS, ["[*].actor.login", "[*].payload.size"]))),
    (["--with-index"], lambda: [list(t) for t in jolvan.items(
        EVENTS, ["[*].actor.login", "[*].payload.size"], with_index=True)]),
    (["--limit", "3"], lambda: list(jolvan.items(
        EVENTS, ["[*].actor.login", "[*].payload.size"], limit=3))),
])
def test_items_prints_one_json_line_per_value(options, call):
    status, out, err = run("items", EVENTS, "[*].actor.login", "[*].payload.size", *options)
    assert status == 0, err
    assert ndjson(out) == call()


def test_items_key_value_mode_and_whole_values():
    status, out, _ = run("items", EVENTS, "[0].repo", "--kv", check_status=0)
    assert ndjson(out) == [list(kv) for kv in json.loads(EVENTS.read_bytes())[0]["repo"].items()]
    status, out, _ = run("items", "-", "[*]", stdin=CELLPHONES.read_bytes(), check_status=0)
    assert ndjson(out) == [v for line in CELLPHONES.read_bytes().splitlines()
                           for v in json.loads(line)]


# ---- describe -----------------------------------------------------------------------------------

def test_describe_json_equals_the_profile_and_text_is_the_printed_table():
    document = run_json("describe", EVENTS)
    description = jolvan.describe(EVENTS)
    assert document == {"bytes_scanned": description.bytes_scanned,
                        "max_depth": description.max_depth, "paths": description.paths()}
    _, out, _ = run("describe", EVENTS, check_status=0)
    printed = str(description).rstrip("\n").replace("(see .paths())", "(see --json)")
    assert "(see --json)" in printed  # 206 paths: the table is cut after 40
    assert out.decode() == printed + "\n"


# ---- table --------------------------------------------------------------------------------------

def table_arguments():
    return ["table", EVENTS, "--rows", "[*]"] + [
        f"-c{name}={path}" if name != path else f"-c{path}" for name, path in TABLE_COLUMNS.items()]


def test_table_json_holds_every_row_with_its_types():
    document = run_json(*table_arguments())
    table = jolvan.table(EVENTS, "[*]", TABLE_COLUMNS)
    assert document["columns"] == [{"name": n, "dtype": t} for n, t in table.dtypes]
    assert document["n_rows"] == 30
    events = json.loads(EVENTS.read_bytes())
    assert document["rows"] == [{"id": e["id"], "type": e["type"], "login": e["actor"]["login"],
                                 "size": e["payload"].get("size")} for e in events]


def test_table_written_by_the_file_ending(tmp_path):
    expected = jolvan.table(EVENTS, "[*]", TABLE_COLUMNS, dtypes={"size": "float64"}).to_arrow()
    run(*table_arguments(), "--dtype", "size=float64", "-o", tmp_path / "t.parquet", check_status=0)
    assert pyarrow.parquet.read_table(tmp_path / "t.parquet").equals(expected)
    run(*table_arguments(), "-o", tmp_path / "t.csv", check_status=0)
    csv = pyarrow.csv.read_csv(tmp_path / "t.csv")
    assert csv.column("login").to_pylist() == expected.column("login").to_pylist()
    document = run_json(*table_arguments(), "-o", tmp_path / "t.ndjson.gz")
    assert document == {"rows": 30, "path": str(tmp_path / "t.ndjson.gz")}
    lines = gzip.decompress((tmp_path / "t.ndjson.gz").read_bytes()).splitlines()
    assert [json.loads(line)["login"] for line in lines] == expected.column("login").to_pylist()


def test_table_human_output_shows_the_first_rows():
    _, out, _ = run(*table_arguments(), check_status=0)
    lines = out.decode().splitlines()
    assert lines[0].split() == ["id:str", "type:str", "login:str", "size:int64"]
    assert lines[1].split() == ["1652857722", "PushEvent", "jathanism", "1"]
    assert len(lines) == 1 + 20 + 1 and lines[-1] == "… 10 more rows of 30 (see --all or --json)"


# ---- group-by -----------------------------------------------------------------------------------

def test_group_by_equals_the_library(tmp_path):
    args = ["group-by", EVENTS, "--rows", "[*]", "--by", "type", "--agg", "n=count",
            "--agg", "size=sum:payload.size", "--agg", "logins=count_unique:actor.login"]
    expected = jolvan.group_by(EVENTS, "[*]", "type", {"n": "count",
                                                        "size": ("sum", "payload.size"),
                                                        "logins": ("count_unique", "actor.login")})
    document = run_json(*args)
    columns = {name: list(values) for name, values in expected.to_dict().items()}
    assert [[row[name] for name in columns] for row in document["rows"]] == [
        list(row) for row in zip(*columns.values())]
    run(*args, "-o", tmp_path / "g.parquet", check_status=0)
    assert pyarrow.parquet.read_table(tmp_path / "g.parquet").column("n").to_pylist() == \
        columns["n"]
    run(*args, "-o", tmp_path / "g.ndjson.zst", check_status=0)
    lines = zstandard.ZstdDecompressor().decompressobj().decompress(
        (tmp_path / "g.ndjson.zst").read_bytes()).splitlines()
    assert [json.loads(line) for line in lines] == document["rows"]


# ---- ndjson -------------------------------------------------------------------------------------

@pytest.mark.parametrize("fields", [[], ["-f", "login=actor.login", "-f", "id"]])
def test_ndjson_to_standard_output_and_to_a_file(tmp_path, fields):
    _, out, _ = run("ndjson", EVENTS, "--rows", "[*]", *fields, check_status=0)
    kwargs = {"fields": {"login": "actor.login", "id": "id"}} if fields else {}
    assert out.splitlines() == list(jolvan.ndjson_lines(EVENTS, "[*]", **kwargs))
    _, report, _ = run("ndjson", EVENTS, "--rows", "[*]", *fields, "-o", tmp_path / "o.ndjson",
                       check_status=0)
    assert report.decode() == f"wrote 30 lines to {tmp_path / 'o.ndjson'}\n"
    assert (tmp_path / "o.ndjson").read_bytes() == out


# ---- Errors, pipes, signals ---------------------------------------------------------------------

@pytest.mark.parametrize("args, stdin, message", [
    (["query", "missing.json", "x"], None, 'not a readable file: "missing.json"'),
    (["query", "-", "a["], b"[]", 'failed to compile query "a[": Unexpected token: at 1:3; '
                                  "expected number"),
    (["items", "-", "x"], b'{"x": 1}\n{"x": ]', "malformed JSON at byte 15: ']' closes a "
                                               'container of the other kind; near: '),
    (["describe", "-"], b'[{"a": [1, 2', "input ended at byte 12: "),
    (["table", "-", "--rows", "[*]", "-c", "a", "--dtype", "a=int99"], b"[]",
     'unknown dtype "int99" for column "a"'),
    (["table", "-", "--rows", "[*]", "-c", "a", "-o", "/nonexistent/dir/t.ndjson"], b"[]",
     'cannot create "/nonexistent/dir/t.ndjson"'),
    (["group-by", "-", "--rows", "[*]", "--by", "a", "--agg", "s=sum:b"], b'[{"a": 1, "b": "x"}]',
     'data does not fit the requested shape: group_by aggregate "s" (sum) expects numbers'),
])
def test_user_errors_are_one_line_and_status_1(args, stdin, message):
    status, out, err = run(*args, stdin=stdin)
    assert status == 1
    assert err.startswith(f"jolvan: error: {message}")
    assert err.count("\n") == 1 and "Traceback" not in err


@pytest.mark.parametrize("args, message", [
    (["query", EVENTS, "x:cont"], "unknown accumulator 'cont' in 'x:cont'"),
    (["query", EVENTS, "x:values"], "'values' in 'x:values' streams values; use `jolvan items`"),
    (["table", EVENTS, "--rows", "[*]"], "table needs at least one --column"),
    (["table", EVENTS, "--rows", "[*]", "-c", "a", "-o", "t.xlsx"], "cannot tell the format"),
    (["group-by", EVENTS, "--rows", "[*]", "--by", "a", "--agg", "bad"], "--agg 'bad' must be"),
])
def test_usage_errors_exit_2(args, message):
    status, _, err = run(*args)
    assert status == 2
    assert err.startswith(f"jolvan: error: {message}") and "Traceback" not in err


def test_argparse_errors_exit_2():
    status, _, err = run("table", EVENTS)
    assert status == 2 and "the following arguments are required: --rows" in err
    status, _, err = run("nonsense")
    assert status == 2 and "invalid choice" in err


def test_a_closed_pipe_ends_quietly(tmp_path):
    big = tmp_path / "big.ndjson"
    big.write_bytes(CELLPHONES.read_bytes() * 20)
    process = subprocess.Popen([sys.executable, "-m", "jolvan", "items", big, "[*]"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert json.loads(process.stdout.readline()) == "asin"
    process.stdout.close()  # as `| head -1` does
    assert process.wait(timeout=60) == 141
    assert process.stderr.read() == b""


def test_ctrl_c_exits_130_without_a_traceback(sigint_default):
    process = subprocess.Popen([sys.executable, "-m", "jolvan", "items", "-", "x"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdin.write(b'{"x": 1}\n')
    process.stdin.flush()
    # The first value comes out while the command waits for more input.
    assert process.stdout.readline() == b"1\n"
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == 130
    assert b"Traceback" not in process.stderr.read()
    process.stdin.close()


def test_progress_bar_goes_to_standard_error_only():
    for command in (["query", EVENTS, "[*].id"], ["table", EVENTS, "--rows", "[*]", "-c", "id"]):
        status, out, err = run(*command, "--json", "--progress")
        assert status == 0
        json.loads(out)
        # The bar counts up to the file's size, shown as tqdm shows sizes.
        size = tqdm.tqdm.format_sizeof(EVENTS.stat().st_size, divisor=1024)
        assert "scanned" in err and f"/{size}" in err, err
        status, _, err = run(*command, "--json", "--no-progress")
        assert status == 0 and err == ""


def test_without_tqdm_there_is_no_bar(tmp_path):
    # A tqdm that cannot be imported: the command runs the same, without a bar.
    (tmp_path / "tqdm").mkdir()
    (tmp_path / "tqdm" / "__init__.py").write_text("raise ImportError('no tqdm here')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-m", "jolvan", "query", EVENTS, "[*].id", "--json",
                           "--progress"], capture_output=True, env=env, timeout=120)
    assert done.returncode == 0 and done.stderr == b""
    assert json.loads(done.stdout)["sources"][0]["results"] == {"[*].id": {"count": 30}}


# ---- Entry points -------------------------------------------------------------------------------

@pytest.mark.skipif(not SCRIPT.exists(), reason="the console script is installed with the package")
def test_console_script_is_the_same_command():
    status, out, _ = run("--version", script=True)
    assert status == 0 and out.decode() == f"jolvan {jolvan.__version__}\n"
    assert run_json("query", EVENTS, "[*].id", script=True) == run_json("query", EVENTS, "[*].id")


def test_importing_the_command_line_leaves_the_module_surface_alone():
    code = ("import jolvan, jolvan.cli, jolvan.progress; names = list(jolvan.__all__); "
            "import jolvan.jolvan as native; assert names == list(native.__all__), names")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
