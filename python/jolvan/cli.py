"""The ``jolvan`` command line: queries, value streams, profiles, tables, group-by and NDJSON
reshaping of JSON and NDJSON files from the shell.

Run ``jolvan --help`` (or ``python -m jolvan --help``) for the subcommands. Every subcommand
takes its sources first; ``-`` reads standard input. Output is meant for people by default and
is one JSON document with ``--json``. A user error (a missing file, malformed JSON, a bad query
or dtype) prints one line ``jolvan: error: ...`` on standard error and exits with 1; a bad
command line exits with 2; Ctrl-C exits with 130.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import json
import math
import os
import re
import select
import sys
import uuid

import jolvan
from jolvan import _errors
from jolvan.progress import known_size

__all__ = ["main"]

PROGRAM = "jolvan"

# Accumulators `query` can report, with how each one's answer is read from a QueryResult.
_ACCUMULATORS = ("count", "count_unique", "exists", "min", "max", "sum", "mean", "product",
                 "mode", "types", "value_counts")
_STREAMING = ("values", "values_unique", "keyed_values")
_ACCUMULATOR_SUFFIX = re.compile(r"[a-z_]+(,[a-z_]+)*")
_GLOB_CHARACTERS = frozenset("*?[")
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_SOURCE_ENDINGS = (".json", ".ndjson", ".jsonl", ".gz", ".zst", ".zstd")
_HUMAN_VALUE_COUNTS = 10
_HUMAN_TABLE_ROWS = 20
_PROGRESS_DELAY_SECONDS = 0.5
_BROKEN_PIPE_STATUS = 141  # what a shell reports for a command ended by SIGPIPE
_INTERRUPTED_STATUS = 130  # and for one ended by Ctrl-C (SIGINT)


class UsageError(Exception):
    """A command line that parses but asks for something impossible (exit status 2)."""


# ---- Sources and progress -------------------------------------------------------------------

def _is_plain_path(text):
    """A source text that names one file: not stdin, JSON text, a URL or a glob."""
    return (text != "-" and "://" not in text and not _GLOB_CHARACTERS & set(text)
            and not text.lstrip().startswith(("[", "{")))


def _file_compression(path, override):
    """The codec a file is read with: the override, else by its ending as the library does."""
    if override is not None:
        return override
    lowered = path.lower()
    if lowered.endswith(".gz"):
        return "gzip"
    if lowered.endswith((".zst", ".zstd")):
        return "zstd"
    return "none"


class _Stdin:
    """Standard input as a file-like source that hands over what has arrived instead of waiting
    for a whole buffer, so that `tail -f log | jolvan items - ...` streams. Before it waits for
    more input it flushes what was written to standard output."""

    def read(self, size=-1):
        try:
            sys.stdout.flush()
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            # The reader of our output has gone: stop quietly. SystemExit is the one exception
            # a scan passes on unchanged from a file-like source.
            _silence_stdout()
            raise SystemExit(_BROKEN_PIPE_STATUS) from None
        return _read_when_ready(sys.stdin.fileno(), size)


_STDIN_READ_SIZE = 1 << 20
_SIGNAL_CHECK_SECONDS = 0.1


def _read_when_ready(fd, size):
    """Up to `size` bytes of what has arrived on `fd`, waiting for at least one. The wait is cut
    into short selects: a signal that lands just before a blocking read would only be handled
    once input comes, so Ctrl-C on an idle pipe is seen within one check period instead."""
    while not select.select([fd], [], [], _SIGNAL_CHECK_SECONDS)[0]:
        pass
    return os.read(fd, size if size is not None and size >= 0 else _STDIN_READ_SIZE)


def _stdin():
    return _Stdin()


class _PathText(os.PathLike):
    """A command-line path passed to the library as a path whatever it looks like (a file named
    `[1].json` is not JSON text), with its text kept exactly as typed."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def _source_object(text):
    """What a source argument stands for: standard input, a URL, or a path or glob."""
    if text == "-":
        return _stdin()
    if _URL.match(text):
        return text
    return _PathText(text)


def _wrap(source, compression):
    return jolvan.Source(source, compression=compression) if compression else source


class _CountingReader:
    """A file-like source that advances a progress bar by the bytes it hands out."""

    def __init__(self, raw, bar):
        self._raw = raw
        self._bar = bar

    def read(self, size=-1):
        data = self._raw.read(size)
        if data:
            self._bar.update(len(data))
        return data


class _Progress:
    """The progress bar of one command, or nothing: on standard error, only when it is a
    terminal (or --progress asks for it), tqdm is installed and --no-progress is not given.
    The bar is made once the sources are known, with their total size when that is known."""

    def __init__(self, args):
        self.bar = None
        self._opened = []
        self._wanted = args.progress if args.progress is not None else sys.stderr.isatty()
        # Without an explicit --progress the bar appears only for runs that take a while.
        self._delay = 0 if args.progress else _PROGRESS_DELAY_SECONDS

    def _open(self, total):
        if not self._wanted:
            return False
        from jolvan.progress import TqdmProgress

        try:
            self.bar = TqdmProgress(total=total, file=sys.stderr, delay=self._delay, leave=False,
                                    dynamic_ncols=True)
        except ImportError:
            self._wanted = False
        return self.bar is not None

    def query_sources(self, texts, compression):
        """Query's sources and its progress= argument: Query's own callback drives the bar."""
        sources = [_source_object(text) for text in texts]
        if not all(t == "-" or _is_plain_path(t) for t in texts):
            return [_wrap(s, compression) for s in sources], None
        if len(sources) == 1:
            if not self._open(known_size(sources[0])):
                return [_wrap(sources[0], compression)], None
            return [_wrap(sources[0], compression)], self.bar
        if not self._open(None):
            return [_wrap(s, compression) for s in sources], None
        # One callback per file; a file named twice is read once, so it is wrapped once.
        wrapped, seen = [], set()
        for text, source in zip(texts, sources):
            key = text if text == "-" else os.path.realpath(text)
            if key in seen:
                continue
            seen.add(key)
            wrapped.append(self.bar.source(source, compression=compression))
        return wrapped, None

    def single_source(self, text, compression):
        """The source of a single-source call; a plain file is read through a counting reader
        so that the bar can follow a call that has no progress callback of its own."""
        if text == "-":
            if not self._open(None):
                return _wrap(_stdin(), compression)
            return jolvan.Source(_CountingReader(_stdin(), self.bar.bar),
                                 compression=compression or "none")
        if not _is_plain_path(text) or not os.path.isfile(text):
            return _wrap(_source_object(text), compression)
        if not self._open(os.path.getsize(text)):
            return _wrap(_source_object(text), compression)
        raw = open(text, "rb", buffering=0)  # noqa: SIM115 (closed by close())
        self._opened.append(raw)
        return jolvan.Source(_CountingReader(raw, self.bar.bar),
                             compression=_file_compression(text, compression))

    def close(self, complete):
        if self.bar is not None:
            self.bar.close(complete=complete)
        for raw in self._opened:
            raw.close()


# ---- Output helpers -------------------------------------------------------------------------

def _jsonable(value):
    """A value returned by the library as something json.dumps writes."""
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, float) and not math.isfinite(value):
        return None if math.isnan(value) else value
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [_jsonable(v) for v in value]
    if hasattr(value, "tolist"):  # numpy arrays and scalars
        return _jsonable(value.tolist())
    return value


def _dumps(value, *, compact=False):
    separators = (",", ":") if compact else None
    return json.dumps(_jsonable(value), ensure_ascii=False, separators=separators)


def _write_line(text):
    """One line of text on standard output, as UTF-8 whatever the locale."""
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate from a \ud800-style escape in the source
        data = text.encode("utf-8", "backslashreplace")
    sys.stdout.buffer.write(data + b"\n")


def _write_json_line(value, *, compact=True):
    """One JSON value on one line; strings that UTF-8 cannot carry are written escaped."""
    text = _dumps(value, compact=compact)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        data = json.dumps(_jsonable(value), separators=(",", ":") if compact else None).encode()
    sys.stdout.buffer.write(data + b"\n")


def _write_json_document(value):
    _write_json_line(value, compact=False)


def _human_number(value):
    if isinstance(value, bool) or value is None:
        return str(value)
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return str(value)


def _human_value(value):
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return _human_number(value)
    return _dumps(value, compact=True)


def _print_rows(rows):
    """Prints rows of cells as columns aligned on the widest cell, numbers to the right."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths)]
        _write_line("  ".join(cells).rstrip())


_REPORT_DECORATION = re.compile(r"(\d+ )?\|.*")


def _one_line(message):
    """A library message on one line. A scan error carries its context on indented lines (the
    `.recover()` hint is for Python callers and is dropped); a query syntax error draws the
    query with a caret, which is reduced to its position and what was expected."""
    lines = str(message).splitlines()
    if not lines:
        return ""
    kept = [lines[0].replace("  --> ", " at ")]
    for line in (line.strip() for line in lines[1:]):
        if not line or "via .recover()" in line or _REPORT_DECORATION.fullmatch(line):
            continue
        kept.append(line.removeprefix("= "))
    return "; ".join(kept)


# ---- query ----------------------------------------------------------------------------------

def _parse_query_spec(text):
    """`path:acc[,acc...]` as (path, [accumulators]); a bare path means count."""
    path, colon, suffix = text.rpartition(":")
    if not colon or not _ACCUMULATOR_SUFFIX.fullmatch(suffix):
        return text, ["count"]
    names = suffix.split(",")
    for name in names:
        if name in _STREAMING:
            raise UsageError(f"{name!r} in {text!r} streams values; use `jolvan items` for them")
        if name not in _ACCUMULATORS:
            raise UsageError(f"unknown accumulator {name!r} in {text!r}; expected one of "
                             + ", ".join(_ACCUMULATORS))
    return path, names


def _split_query_arguments(args):
    """The sources and query specs of `query`: with -q/--query every positional is a source;
    otherwise the first positional is a source and so is each following one that names stdin,
    an existing file, a URL, or a glob."""
    if args.query_specs:
        return args.arguments, args.query_specs
    sources = args.arguments[:1]
    rest = args.arguments[1:]
    while rest and _looks_like_source(rest[0]):
        sources.append(rest.pop(0))
    if not rest:
        raise UsageError("query needs at least one path[:accumulator] after its sources")
    return sources, rest


def _looks_like_source(text):
    if text == "-" or os.path.exists(text) or _URL.match(text):
        return True
    # A file name that does not exist yet still reads as one (the library then says so).
    return text.lower().endswith(_SOURCE_ENDINGS)


def _query_plan(specs):
    """{path: [accumulators]} in first-seen order; a path named twice gathers its accumulators."""
    plan = {}
    for spec in specs:
        path, names = _parse_query_spec(spec)
        gathered = plan.setdefault(path, [])
        gathered.extend(name for name in names if name not in gathered)
    return plan


def _answer(result, name):
    answer = getattr(result, name)()
    if name == "types" and answer is not None:
        return sorted(answer)
    if name == "value_counts" and answer is not None:
        return sorted(answer.items(), key=lambda item: (-item[1], _dumps(item[0])))
    if name == "mode" and answer is not None:
        return sorted(answer, key=lambda item: _dumps(item[0]))
    return answer


def _run_query(args, progress):
    texts, specs = _split_query_arguments(args)
    plan = _query_plan(specs)
    sources, callback = progress.query_sources(texts, args.compression)
    source_argument = sources[0] if len(sources) == 1 else sources
    query = jolvan.Query(source_argument, dict(plan), max_threads=args.threads, mode=args.mode,
                         progress=callback)
    reports, failed = [], False
    for index, label in enumerate(query.sources):
        # The only file-like source the command line passes is standard input.
        label = "-" if label.startswith("<reader:") else label
        try:
            results = [query.result(index, q) for q in range(query.n_queries)]
        except (RuntimeError, _errors.Incomplete, _errors.Corrupted) as error:
            failed = True
            reports.append({"source": label, "error": _one_line(error)})
            continue
        answers = {path: {name: _answer(result, name) for name in names}
                   for (path, names), result in zip(plan.items(), results)}
        reports.append({"source": label, "results": answers})
    if args.json:
        _write_json_document({"sources": reports})
    else:
        _print_query_reports(reports)
    for report in reports:
        if "error" in report:
            _error(f"{report['source']}: {report['error']}")
    return 1 if failed else 0


def _print_query_reports(reports):
    for number, report in enumerate(reports):
        if len(reports) > 1:
            if number:
                _write_line("")
            _write_line(f"== {report['source']}")
        if "error" in report:
            if len(reports) > 1:
                _write_line("(failed, see the error below)")
            continue
        rows = []
        for path, answers in report["results"].items():
            for name, answer in answers.items():
                rows.extend(_human_answer_rows(path, name, answer))
        _print_rows(rows)


def _human_answer_rows(path, name, answer):
    """Rows of [path, accumulator, answer, count]: one per answer, one per value of a value
    count or a mode (the most frequent first, the first ten), the path shown once."""
    shown_path = path if path else "$"
    if name not in ("value_counts", "mode") or answer is None:
        shown = ", ".join(answer) if name == "types" and answer is not None else (
            _human_number(answer))
        return [[shown_path, name, shown, ""]]
    if not answer:
        return [[shown_path, name, "(none)", ""]]
    rows = [["", "", _human_value(value), f"×{count}"]
            for value, count in answer[:_HUMAN_VALUE_COUNTS]]
    rows[0][:2] = [shown_path, name]
    if len(answer) > _HUMAN_VALUE_COUNTS:
        rows.append(["", "", f"… {len(answer) - _HUMAN_VALUE_COUNTS} more (see --json)", ""])
    return rows


# ---- items ----------------------------------------------------------------------------------

def _run_items(args, progress):
    source = progress.single_source(args.source, args.compression)
    function = jolvan.kvitems if args.kv else jolvan.items
    stream = function(source, args.queries, with_index=args.with_index, limit=args.limit,
                      mode=args.mode)
    for item in stream:
        _write_json_line(list(item) if isinstance(item, tuple) else item)
    return 0


# ---- describe -------------------------------------------------------------------------------

def _run_describe(args, progress):
    source = progress.single_source(args.source, args.compression)
    description = jolvan.describe(source, limit_bytes=args.limit_bytes,
                                  distinct_cap=args.distinct_cap, mode=args.mode)
    if args.json:
        _write_json_document({"bytes_scanned": description.bytes_scanned,
                              "max_depth": description.max_depth,
                              "paths": description.paths()})
    else:
        text = str(description).rstrip("\n")
        _write_line(text.replace("(see .paths())", "(see --json)"))
    return 0


# ---- table and group-by ---------------------------------------------------------------------

def _named_paths(texts, option):
    """`name=path` or `path` (named after itself) texts as an ordered {name: path} dict."""
    named = {}
    for text in texts:
        name, equals, path = text.partition("=")
        if not equals:
            name, path = text, text
        if not name:
            raise UsageError(f"{option} {text!r} has an empty name")
        if name in named:
            raise UsageError(f"{option} names {name!r} twice")
        named[name] = path
    return named


def _dtypes(texts):
    declared = {}
    for text in texts:
        name, equals, dtype = text.partition("=")
        if not equals or not name or not dtype:
            raise UsageError(f"--dtype {text!r} must be name=type (for example id=int64)")
        declared[name] = dtype
    return declared


def _output_kind(path):
    lowered = path.lower()
    for ending in (".gz", ".zst", ".zstd"):
        if lowered.endswith(ending):
            lowered = lowered[: -len(ending)]
            if not lowered.endswith((".ndjson", ".jsonl")):
                raise UsageError(f"{path!r}: only NDJSON output (.ndjson, .jsonl) can be "
                                 "compressed")
            return "ndjson"
    if lowered.endswith(".parquet"):
        return "parquet"
    if lowered.endswith(".csv"):
        return "csv"
    if lowered.endswith((".ndjson", ".jsonl")):
        return "ndjson"
    raise UsageError(f"cannot tell the format of {path!r}; name it .parquet, .csv, .ndjson, "
                     ".ndjson.gz or .ndjson.zst")


def _run_table(args, progress):
    columns = _named_paths(args.columns, "--column")
    if not columns:
        raise UsageError("table needs at least one --column (-c name=path)")
    dtypes = _dtypes(args.dtypes) or None
    source = progress.single_source(args.source, args.compression)
    common = dict(on_multi=args.on_multi, limit=args.limit, mode=args.mode)
    if args.output is None:
        table = jolvan.table(source, args.rows, columns, dtypes=dtypes, **common)
        _show_table(args, table)
        return 0
    kind = _output_kind(args.output)
    if kind == "parquet":
        written = jolvan.write_parquet(source, args.output, args.rows, columns, dtypes=dtypes,
                                       **common)
    elif kind == "csv":
        written = jolvan.write_csv(source, args.output, args.rows, columns, dtypes=dtypes,
                                   **common)
    else:
        if dtypes:
            raise UsageError("--dtype does not apply to NDJSON output, which keeps JSON values")
        written = jolvan.write_ndjson(source, args.output, args.rows, fields=columns, **common)
    _report_written(args, written, "rows")
    return 0


def _report_written(args, count, unit):
    if args.json:
        _write_json_document({unit: count, "path": args.output})
    else:
        _write_line(f"wrote {count} {unit} to {args.output}")


def _table_document(table):
    names = table.names
    dtypes = dict(table.dtypes)
    n_rows = table.n_rows
    columns = table.to_dict()
    cells = [_jsonable(columns[name]) for name in names]
    rows = [dict(zip(names, row)) for row in zip(*cells)] if names else [{}] * n_rows
    return {"columns": [{"name": name, "dtype": dtypes[name]} for name in names],
            "n_rows": n_rows, "rows": rows}


def _show_table(args, table):
    document = _table_document(table)
    if args.json:
        _write_json_document(document)
        return
    names = [c["name"] for c in document["columns"]]
    header = [f"{c['name']}:{c['dtype']}" for c in document["columns"]]
    shown = document["rows"] if args.all_rows else document["rows"][:_HUMAN_TABLE_ROWS]
    rows = [header] + [[_human_cell(row[name]) for name in names] for row in shown]
    if names:
        _print_rows(rows)
    hidden = document["n_rows"] - len(shown)
    if hidden > 0:
        _write_line(f"… {hidden} more rows of {document['n_rows']} (see --all or --json)")
    else:
        _write_line(f"({document['n_rows']} rows)")


def _human_cell(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return _human_value(value)


def _aggregates(texts):
    """`name=op` or `name=op:path` texts as group_by's agg= dict."""
    agg = {}
    for text in texts:
        name, equals, spec = text.partition("=")
        if not equals or not name or not spec:
            raise UsageError(f"--agg {text!r} must be name=op or name=op:path "
                             "(for example n=count or total=sum:payload.size)")
        if name in agg:
            raise UsageError(f"--agg names {name!r} twice")
        op, colon, path = spec.partition(":")
        agg[name] = (op, path) if colon else op
    return agg


def _run_group_by(args, progress):
    by = _named_paths(args.by, "--by")
    if not by:
        raise UsageError("group-by needs at least one --by key")
    agg = _aggregates(args.agg) if args.agg else {"count": "count"}
    if args.output is not None:
        kind = _output_kind(args.output)
    source = progress.single_source(args.source, args.compression)
    table = jolvan.group_by(source, args.rows, by, agg, on_multi=args.on_multi, mode=args.mode,
                            max_groups=args.max_groups)
    if args.output is None:
        _show_table(args, table)
        return 0
    written = _write_table_object(table, args.output, kind)
    _report_written(args, written, "rows")
    return 0


def _write_table_object(table, path, kind):
    """Writes a finished Table (a group-by result) to a file of the given kind."""
    n_rows = table.n_rows
    if kind == "ndjson":
        # The rows as one JSON array, re-emitted (and compressed by the path's ending) by the
        # library's own NDJSON writer.
        rows = _table_document(table)["rows"]
        text = json.dumps(rows, ensure_ascii=False, separators=(",", ":")).encode()
        return jolvan.write_ndjson(text, path, "[*]")
    arrow = table.to_arrow()
    if kind == "parquet":
        import pyarrow.parquet

        pyarrow.parquet.write_table(arrow, path)
    else:
        import pyarrow.csv

        pyarrow.csv.write_csv(arrow, path)
    return n_rows


# ---- ndjson ---------------------------------------------------------------------------------

def _run_ndjson(args, progress):
    fields = _named_paths(args.fields, "--field") if args.fields else None
    source = progress.single_source(args.source, args.compression)
    common = dict(fields=fields, on_multi=args.on_multi, limit=args.limit, mode=args.mode)
    if args.output is not None:
        written = jolvan.write_ndjson(source, args.output, args.rows, **common)
        _report_written(args, written, "lines")
        return 0
    out = sys.stdout.buffer
    for line in jolvan.ndjson_lines(source, args.rows, **common):
        out.write(line)
        out.write(b"\n")
    return 0


# ---- The parser -----------------------------------------------------------------------------

def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _optional_count(text):
    return None if text.lower() == "none" else _count(text)


def _common_options():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--json", action="store_true",
                        help="print one JSON document instead of text for people")
    common.add_argument("--compression", choices=("gzip", "zstd", "none"),
                        help="how the sources are compressed (default: by the file name's "
                             "ending; standard input is read as it is)")
    common.add_argument("--mode", choices=("auto", "pipelined", "batched"),
                        help="scan mode (default auto)")
    bar = common.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="show a progress bar on standard error even when it is not a terminal")
    bar.add_argument("--no-progress", dest="progress", action="store_false",
                     help="never show a progress bar")
    return common


def _rows_options(parser, *, limit=True):
    parser.add_argument("--rows", required=True, metavar="PATH",
                        help="the path of the rows, for example '[*]' or 'events[*]'; "
                             "use '' for each top-level value of an NDJSON stream")
    parser.add_argument("--on-multi", default="error", choices=("error", "first", "last", "list"),
                        help="what a path that matches several times in one row gives")
    if limit:
        parser.add_argument("--limit", type=_count, metavar="N", help="stop after N rows")


def build_parser():
    common = _common_options()
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Query, profile and reshape JSON and NDJSON in one streaming pass. "
                    "A source is a file (plain, .gz or .zst), a glob, a URL, or - for "
                    "standard input.")
    parser.add_argument("--version", action="version", version=f"jolvan {jolvan.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    query = commands.add_parser(
        "query", parents=[common], help="reduce paths with accumulators",
        description="Run path queries with accumulators over one or more sources, e.g. "
                    "`jolvan query events.ndjson.gz repo.name:count_unique payload.size:sum`. "
                    "A bare path means count; `path:sum,max` asks for several accumulators. "
                    "Accumulators: " + ", ".join(_ACCUMULATORS) + ".")
    query.add_argument("arguments", nargs="+", metavar="SOURCE|SPEC",
                       help="the sources, then the path[:accumulator] specs (a following "
                            "argument counts as a source when it is -, an existing file, a URL "
                            "or a glob); with -q every argument is a source")
    query.add_argument("-q", "--query", dest="query_specs", action="append", default=[],
                       metavar="SPEC", help="a path[:accumulator] spec (repeatable)")
    query.add_argument("--threads", type=_count, metavar="N",
                       help="the most threads to use (default: every core)")
    query.set_defaults(run=_run_query)

    items = commands.add_parser(
        "items", parents=[common], help="stream matched values as NDJSON",
        description="Print every value matched by the queries as one JSON line each.")
    items.add_argument("source", help="the source (- for standard input)")
    items.add_argument("queries", nargs="+", metavar="QUERY")
    items.add_argument("--with-index", action="store_true",
                       help="print [query index, value] (or [index, key, value] with --kv)")
    items.add_argument("--kv", action="store_true",
                       help="print the [key, value] members of each matched object")
    items.add_argument("--limit", type=_count, metavar="N", help="at most N values per query")
    items.set_defaults(run=_run_items)

    describe = commands.add_parser(
        "describe", parents=[common], help="profile the paths, types and counts of a source",
        description="Profile a source: every path, how many values stand there, their JSON "
                    "types and the number of distinct scalars.")
    describe.add_argument("source", help="the source (- for standard input)")
    describe.add_argument("--limit-bytes", type=_count, metavar="N",
                          help="profile only about the first N bytes")
    describe.add_argument("--distinct-cap", type=_count, default=1000, metavar="N",
                          help="count distinct values per path up to N (default 1000)")
    describe.set_defaults(run=_run_describe)

    table = commands.add_parser(
        "table", parents=[common], help="extract a table; print it or write parquet/CSV/NDJSON",
        description="Extract one row per match of --rows with one column per --column. Without "
                    "-o the table is printed; with -o it is written by the file's ending: "
                    ".parquet, .csv, .ndjson (also .ndjson.gz, .ndjson.zst).")
    table.add_argument("source", help="the source (- for standard input)")
    _rows_options(table)
    table.add_argument("-c", "--column", "--columns", dest="columns", action="append", default=[],
                       metavar="NAME=PATH", help="a column: its name and path inside the row "
                                                 "(a bare path names itself); repeatable")
    table.add_argument("--dtype", "--dtypes", dest="dtypes", action="append", default=[],
                       metavar="NAME=TYPE",
                       help="declare a column's type (int64, float64, bool, str, timestamp, "
                            "uuid, int8, int16, int32, float32, decimal(P,S)); repeatable")
    table.add_argument("-o", "--output", metavar="FILE", help="write the table to FILE")
    table.add_argument("--all", dest="all_rows", action="store_true",
                       help="print every row, not only the first 20")
    table.set_defaults(run=_run_table)

    group_by = commands.add_parser(
        "group-by", parents=[common], help="one row per distinct key, with aggregates",
        description="Group the rows by key paths and aggregate other paths per group "
                    "(count, sum, min, max, mean, count_unique, first, last).")
    group_by.add_argument("source", help="the source (- for standard input)")
    _rows_options(group_by, limit=False)
    group_by.add_argument("--by", action="append", default=[], metavar="NAME=PATH",
                          help="a key column (a bare path names itself); repeatable")
    group_by.add_argument("--agg", action="append", default=[], metavar="NAME=OP[:PATH]",
                          help="an aggregate, e.g. n=count or total=sum:payload.size "
                               "(default: count=count); repeatable")
    group_by.add_argument("--max-groups", type=_optional_count, default=1_000_000, metavar="N",
                          help="fail past N groups (default 1000000; 'none' for no limit)")
    group_by.add_argument("-o", "--output", metavar="FILE",
                          help="write the groups to FILE (.parquet, .csv, .ndjson[.gz|.zst])")
    group_by.add_argument("--all", dest="all_rows", action="store_true",
                          help="print every group, not only the first 20")
    group_by.set_defaults(run=_run_group_by)

    ndjson = commands.add_parser(
        "ndjson", parents=[common], help="re-emit rows as NDJSON, whole or projected",
        description="Write one line per row matched by --rows: the row's own bytes, or with "
                    "--field a flat object of the named fields. Lines go to standard output, "
                    "or to -o FILE (compressed when it ends in .gz or .zst).")
    ndjson.add_argument("source", help="the source (- for standard input)")
    _rows_options(ndjson)
    ndjson.add_argument("-f", "--field", "--fields", dest="fields", action="append", default=[],
                        metavar="NAME=PATH", help="a field of the projected rows; repeatable")
    ndjson.add_argument("-o", "--output", metavar="FILE", help="write the lines to FILE")
    ndjson.set_defaults(run=_run_ndjson)
    return parser


# ---- Entry point ----------------------------------------------------------------------------

def _error(message):
    sys.stderr.write(f"{PROGRAM}: error: {message}\n")
    sys.stderr.flush()


def _silence_stdout():
    """After a closed pipe, points standard output at /dev/null so that the interpreter's own
    flush at exit does not fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


# What the library raises for bad input, paths, queries, dtypes and missing optional packages.
_USER_ERRORS = (ValueError, TypeError, RuntimeError, OSError, ImportError, OverflowError,
                _errors.Incomplete, _errors.Corrupted)


def main(argv=None):
    """Runs the command line with `argv` (default: sys.argv[1:]); returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    progress = None
    try:
        progress = _Progress(args)
        status = args.run(args, progress)
        progress.close(complete=True)
        sys.stdout.flush()
        sys.stdout.buffer.flush()
        return status
    except UsageError as error:
        _close_quietly(progress)
        _error(str(error))
        return 2
    except BrokenPipeError:
        _close_quietly(progress)
        _silence_stdout()
        return _BROKEN_PIPE_STATUS
    except KeyboardInterrupt:
        _close_quietly(progress)
        return _INTERRUPTED_STATUS
    except MemoryError:
        _close_quietly(progress)
        _error("out of memory")
        return 1
    except _USER_ERRORS as error:
        _close_quietly(progress)
        _error(_one_line(error) or type(error).__name__)
        return 1


def _close_quietly(progress):
    if progress is not None:
        try:
            progress.close(complete=False)
        except Exception:  # noqa: BLE001 (the original failure is the one to report)
            pass
