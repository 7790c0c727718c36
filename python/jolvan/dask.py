"""jolvan on a Dask cluster: a dask DataFrame with one partition per file, and queries over many
files whose per-file results are merged into one.

Needs ``dask[distributed,dataframe]`` (``pip install jolvan[dask]``); ``import jolvan`` alone
never imports dask.

``read_table(sources, rows, columns, ...)``
    One partition per file, each read by ``jolvan.table(...).to_pandas()`` on a worker.

``query(sources, queries, accumulators=None, ...)``
    Each worker runs a local ``jolvan.Query`` per file and returns what the merge needs as plain
    Python data; the client folds the files' results, in file order, into one ``MergedResult``
    per query: the answer of one ``Query`` over all the files read as one stream.

What merges, and how:

- count, exists, types, value counts and mode (from the merged value counts), min and max (the
  later of equal values wins, as within one scan) merge exactly.
- count_unique and values_unique: each worker returns its file's distinct values and the client
  unites them under jolvan's value equality (numbers by numeric value, objects as unordered
  members); exact, at the cost of shipping every file's distinct values.
- sum, mean and product are floating point: the client adds (multiplies) the per-file sums
  (products) in file order, starting from the first file. The result is exactly the fold of
  the per-file local results in that order; it equals one local scan of all the files whenever
  every partial result is exact (integers below 2**53, for instance) and may otherwise differ
  from it in the last bits.
- ``Values(into=...)`` and ``ValuesUnique(into=...)`` deliver values to a Python list of the
  caller and cannot fill it from other processes: they raise ``ValueError``. Without ``into``
  they merge (their counts).

Sources are local paths (``str`` or ``os.PathLike``), globs (expanded on the client, ``**``
included, hidden names skipped, in lexicographic order of their path components, a file named
twice read once) or URLs (opened through fsspec on the workers), or a list of these. The workers
must see the same file system as the client.
"""

import glob
import math
import os
import re
from decimal import Decimal

import dask
import dask.dataframe

import jolvan
from jolvan import _errors

__all__ = ["read_table", "query", "MergedQuery", "MergedResult"]

_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_TYPE_NAMES = ("null", "boolean", "number", "string", "array", "object")


# ---- Sources ------------------------------------------------------------------------------------

def _quoted(text):
    """A user text in messages: between double quotes, quotes and backslashes escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _component_order(path):
    return [os.fsencode(part) for part in path.split(os.sep)]


def _expand_sources(sources):
    """Concrete inputs for the workers: canonical local paths, or URLs as given."""
    items = sources if isinstance(sources, list) else [sources]
    expanded, seen = [], set()
    for item in items:
        if isinstance(item, os.PathLike):
            item = os.fspath(item)
        if not isinstance(item, str) or item.lstrip()[:1] in ("{", "["):
            raise ValueError("jolvan.dask reads files: each source must be a path, a glob or a "
                             f"URL (str or os.PathLike), got {type(item).__name__}"
                             + (" holding JSON text" if isinstance(item, str) else ""))
        if _URL.match(item):
            expanded.append(item)
            continue
        if any(char in item for char in "*?["):
            matches = sorted(glob.glob(item, recursive=True), key=_component_order)
            files = [match for match in matches if os.path.isfile(match)]
        elif os.path.isfile(item):
            files = [item]
        else:
            raise ValueError(f"not a readable file: {_quoted(item)}")
        for path in files:
            canonical = os.path.realpath(path)
            if canonical not in seen:
                seen.add(canonical)
                expanded.append(canonical)
    return expanded


# ---- read_table ---------------------------------------------------------------------------------

def _stable_dtype(dtype):
    """The dtype every partition is cast to: integers and booleans become their nullable pandas
    types, so that a file with a missing value and a file without one agree."""
    import pandas

    if pandas.api.types.is_bool_dtype(dtype) and not isinstance(dtype, pandas.BooleanDtype):
        return pandas.BooleanDtype()
    if pandas.api.types.is_integer_dtype(dtype) and not pandas.api.types.is_extension_array_dtype(dtype):
        return pandas.api.types.pandas_dtype(str(dtype).capitalize())
    return dtype


class _PartitionReader:
    """Reads one file into a pandas DataFrame on a worker, with the columns typed as in meta."""

    def __init__(self, rows, columns, options, meta_dtypes):
        self.rows = rows
        self.columns = columns
        self.options = options
        self.meta_dtypes = meta_dtypes

    def read(self, source, limit=None):
        return jolvan.table(source, self.rows, self.columns, limit=limit, **self.options).to_pandas()

    def __call__(self, source):
        frame = self.read(source)
        for name, dtype in self.meta_dtypes.items():
            if frame[name].dtype != dtype:
                try:
                    frame[name] = frame[name].astype(dtype)
                except (TypeError, ValueError) as error:
                    raise ValueError(
                        f"column {_quoted(name)} of {_quoted(source)} holds {frame[name].dtype}, "
                        f"which does not convert to the {dtype} of the dataframe's first file "
                        f"({error}); declare the column's type with dtypes=") from error
        return frame


def read_table(sources, rows, columns, *, dtypes=None, on_multi="error", use_float=False,
               mode=None, meta=None, sample_rows=1000):
    """A dask DataFrame of the files' rows, one partition per file in source order, each read
    by ``jolvan.table(file, rows, columns, dtypes=..., on_multi=..., use_float=..., mode=...)``
    and ``Table.to_pandas()`` on a worker.

    The dataframe's column types (its ``meta``) come from ``meta`` when given, otherwise from
    the first ``sample_rows`` rows of the first file, read on the calling machine; integer and
    boolean columns are made nullable (``Int64``, ``boolean``). Every partition is cast to these
    types; a file whose column does not convert raises ``ValueError`` when it is computed.
    Declare ``dtypes=`` for columns whose inferred type could differ between files.
    """
    paths = _expand_sources(sources)
    if not paths:
        raise ValueError(f"read_table: no file matches {sources!r}")
    options = {"dtypes": dtypes, "on_multi": on_multi, "use_float": use_float, "mode": mode}
    reader = _PartitionReader(rows, columns, options, {})
    if meta is None:
        sample = reader.read(paths[0], limit=sample_rows)
        meta = sample.iloc[:0].astype({name: _stable_dtype(sample[name].dtype) for name in sample})
    reader.meta_dtypes = dict(meta.dtypes.items())
    return dask.dataframe.from_map(reader, paths, meta=meta, label="jolvan-table",
                                   enforce_metadata=False)


# ---- query: what each file's scan must keep -----------------------------------------------------

# Per asked accumulator, the facts of a file the merge needs.
_NEEDS = {
    "count": ("count",), "values": ("count",), "exists": ("exists",),
    "count_unique": ("distinct",), "values_unique": ("distinct",),
    "value_counts": ("value_counts",), "mode": ("value_counts",),
    "min": ("min",), "max": ("max",), "sum": ("sum",), "product": ("product",),
    "mean": ("sum", "count"), "types": ("types",),
}
_NUMERIC = ("min", "max", "sum", "product")


def _refuse_bound_streams(queries, accumulators):
    specs = []
    if isinstance(queries, dict):
        for value in queries.values():
            specs.extend(value if isinstance(value, list) else [value])
    elif accumulators is not None:
        specs.extend(accumulators if isinstance(accumulators, list) else [accumulators])
    for spec in specs:
        if isinstance(spec, jolvan.Accumulator) and "into=<dst>" in repr(spec):
            raise ValueError(
                f"{repr(spec).split('(')[0]}(into=...) cannot be merged across a cluster: the "
                "values would have to reach a list of this process; use the accumulator without "
                "into= for its count, or jolvan.items() per file")


def _file_plan(kinds_per_query):
    """Each distinct query text with the facts its scan must keep (a text asked twice is
    scanned once)."""
    plan = {}
    for text, kinds in kinds_per_query:
        needs = plan.setdefault(text, set())
        for kind in kinds:
            needs.update(_NEEDS[kind])
    return {text: sorted(needs) for text, needs in plan.items()}


def _value_key(value):
    """A hashable key equal for values jolvan counts as one: numbers by numeric value (never
    equal to booleans), arrays element by element, objects as unordered members."""
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("boolean", value)
    if isinstance(value, (int, float, Decimal)):
        return ("number", value)
    if isinstance(value, str):
        return ("string", value)
    if isinstance(value, list):
        return ("array", tuple(_value_key(item) for item in value))
    return ("object", frozenset((key, _value_key(item)) for key, item in value.items()))


def _count_values(values):
    counted = {}
    for value in values:
        entry = counted.setdefault(_value_key(value), [value, 0])
        entry[1] += 1
    return list(counted.values())


def _file_facts(result, needs, distinct):
    facts = {"skipped": result.agg_skipped()}
    for need in needs:
        if need == "distinct":
            facts[need] = distinct
        elif need == "types":
            facts[need] = result.types()
        elif need == "value_counts":
            counts = result.value_counts()
            # A dict merges keys Python thinks equal (True and 1); then its size falls short of
            # the number of distinct values, and the file's values are counted here instead.
            if len(counts) != result.count_unique():
                raise TypeError("value counts with keys a dict cannot hold")
            facts[need] = [[value, count] for value, count in counts.items()]
        else:
            facts[need] = getattr(result, need)()
    return facts


_CONSTRUCTORS = {"count": jolvan.Count, "exists": jolvan.Exists, "value_counts": jolvan.ValueCounts,
                 "min": jolvan.Min, "max": jolvan.Max, "sum": jolvan.Sum, "product": jolvan.Product,
                 "types": jolvan.Types}


def _scan_file(source, plan, options):
    """Runs on a worker: one local Query over one file; its facts per query text as plain
    Python data, or the failure that ended the file's scan."""
    distinct = {text: [] for text, needs in plan.items() if "distinct" in needs}
    specs = {text: [jolvan.ValuesUnique(into=distinct[text]) if need == "distinct"
                    else _CONSTRUCTORS[need]() for need in needs]
             for text, needs in plan.items()}
    run = jolvan.Query(source, specs, **options)
    try:
        results = [run.result(0, index) for index in range(len(plan))]
    except _errors._ScanFailure as failure:
        return {"failure": type(failure).__name__, "message": failure.message,
                "offset": failure.offset}
    except RuntimeError as failure:
        return {"failure": "RuntimeError", "message": str(failure), "offset": None}
    facts = {}
    for (text, needs), result in zip(plan.items(), results):
        try:
            facts[text] = _file_facts(result, needs, distinct.get(text))
        except TypeError:
            facts[text] = _file_facts_counted_here(source, text, needs, result,
                                                   distinct.get(text), options)
    return {"facts": facts}


def _file_facts_counted_here(source, text, needs, result, distinct, options):
    """The file's value counts when they hold arrays, objects, or values a dict would merge:
    the file's values are streamed once more and counted with jolvan's equality."""
    values = []
    jolvan.Query(source, {text: jolvan.Values(into=values)}, **options)
    facts = _file_facts(result, [need for need in needs if need != "value_counts"], distinct)
    facts["value_counts"] = _count_values(values)
    return facts


# ---- query: the merge ---------------------------------------------------------------------------

def _later_extreme(current, value, keeps_current):
    """One step of min/max as a scan takes it: the current value stays when it wins or when the
    new one is NaN; otherwise the new one (so of two equal values the later one) is taken."""
    if value is None:
        return current
    if current is None:
        return value
    return current if keeps_current(current, value) or math.isnan(value) else value


class _Merged:
    """The facts of one query text folded over the files, in file order."""

    def __init__(self):
        self.count = 0
        self.exists = False
        self.distinct = {}
        self.value_counts = {}
        self.min = self.max = None
        self.sum = 0.0
        self.product = 1.0
        self.skipped = 0
        self.types = set()

    def add(self, facts):
        self.skipped += facts["skipped"]
        if "count" in facts:
            self.count += facts["count"]
        if "exists" in facts:
            self.exists = self.exists or facts["exists"]
        for value in facts.get("distinct") or ():
            self.distinct.setdefault(_value_key(value), value)
        for value, count in facts.get("value_counts") or ():
            self.value_counts.setdefault(_value_key(value), [value, 0])[1] += count
        if "min" in facts:
            self.min = _later_extreme(self.min, facts["min"], lambda current, x: current < x)
        if "max" in facts:
            self.max = _later_extreme(self.max, facts["max"], lambda current, x: current > x)
        if "sum" in facts:
            self.sum += facts["sum"]
        if "product" in facts:
            self.product *= facts["product"]
        if "types" in facts:
            self.types |= facts["types"]

    def record(self, kinds):
        """The fields of a result record for the asked accumulators, as one scan fills them."""
        record = {"agg_skipped": self.skipped if any(k in _NUMERIC or k == "mean" for k in kinds) else 0}
        counts = list(self.value_counts.values())
        for kind in kinds:
            if kind in ("count", "values"):
                record[kind] = self.count
            elif kind in ("count_unique", "values_unique"):
                record[kind] = len(self.distinct)
            elif kind == "exists":
                record[kind] = self.exists
            elif kind == "value_counts":
                record[kind] = counts
            elif kind == "mode":
                record[kind] = _largest(counts)
            elif kind in ("min", "max", "sum", "product"):
                record[kind] = getattr(self, kind)
            elif kind == "mean":
                numbers = self.count - self.skipped
                record[kind] = self.sum / numbers if numbers else None
            elif kind == "types":
                record[kind] = set(self.types)
        return record


def _largest(counts):
    top = max((count for _, count in counts), default=0)
    return [entry for entry in counts if entry[1] == top]


def _to_float(value):
    if isinstance(value, Decimal):
        return float(value)
    if isinstance(value, list):
        return [_to_float(item) for item in value]
    if isinstance(value, dict):
        return {key: _to_float(item) for key, item in value.items()}
    return value


def _double_text(value):
    """A double as results print it: the shortest text that reads back, never an exponent,
    no fraction when whole."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value.is_integer():
        return ("-" if math.copysign(1.0, value) < 0 else "") + str(abs(int(value)))
    return format(Decimal(repr(value)), "f")


class MergedResult:
    """The result of one query over all the files of a ``jolvan.dask.query`` run: the same
    accessors, answered by the same rules, as ``jolvan.QueryResult`` (an accessor answers from
    the strongest accumulator that ran, else ``None``). Never partial: ``is_partial`` is False
    and ``bytes_covered`` None. A plain Python object; it pickles."""

    def __init__(self, record, use_float=False):
        self._record = record
        self._use_float = use_float

    def _value(self, value):
        return _to_float(value) if self._use_float else value

    def _value_counts_total(self):
        return sum(count for _, count in self._record["value_counts"])

    def count(self):
        """Number of matches, if ``Count``, ``Values`` or ``ValueCounts`` ran."""
        record = self._record
        if "count" in record:
            return record["count"]
        if "values" in record:
            return record["values"]
        if "value_counts" in record:
            return self._value_counts_total()
        return None

    def count_unique(self):
        """Number of distinct values, if ``CountUnique``, ``ValuesUnique`` or ``ValueCounts`` ran."""
        record = self._record
        for field in ("count_unique", "values_unique"):
            if field in record:
                return record[field]
        if "value_counts" in record:
            return len(record["value_counts"])
        return None

    def exists(self):
        """Whether the query matched at all, from the strongest accumulator that can tell."""
        record = self._record
        if "exists" in record:
            return record["exists"]
        if "count" in record:
            return record["count"] > 0
        if "values" in record:
            return record["values"] > 0
        if "value_counts" in record:
            return self._value_counts_total() > 0
        for field in ("count_unique", "values_unique"):
            if field in record:
                return record[field] > 0
        if record.get("mode"):
            return True
        if "types" in record:
            return bool(record["types"])
        if record.get("min") is None and record.get("max") is None:
            return True if record["agg_skipped"] > 0 or record.get("mean") is not None else None
        return True

    def min(self):
        return self._record.get("min")

    def max(self):
        return self._record.get("max")

    def sum(self):
        return self._record.get("sum")

    def mean(self):
        return self._record.get("mean")

    def product(self):
        return self._record.get("product")

    def agg_skipped(self):
        """Matched values the numeric accumulators skipped for not being numbers."""
        return self._record["agg_skipped"]

    def _mode_entries(self):
        record = self._record
        if "mode" in record:
            return record["mode"]
        if record.get("value_counts"):
            return _largest(record["value_counts"])
        return None

    def mode(self):
        """The mode as a list of ``[value, count]`` pairs (ties included)."""
        entries = self._mode_entries()
        if entries is None:
            return None
        return [[self._value(value), count] for value, count in entries]

    def value_counts(self):
        """The value->count dict, if ``ValueCounts`` ran. As for a local result, arrays and
        objects are unhashable keys (``TypeError``), and values that are one key to Python
        (``true`` and ``1``) share one entry holding the sum of their counts."""
        if "value_counts" not in self._record:
            return None
        counts = {}
        for value, count in self._record["value_counts"]:
            key = self._value(value)
            counts[key] = counts.get(key, 0) + count
        return counts

    def types(self):
        """The JSON type names seen, if ``Types`` ran."""
        types = self._record.get("types")
        return None if types is None else set(types)

    @property
    def is_partial(self):
        return False

    @property
    def bytes_covered(self):
        return None

    def __repr__(self):
        parts = []
        for name in ("count", "count_unique", "exists"):
            value = getattr(self, name)()
            if value is not None:
                parts.append(f"{name}={value}")
        for name in ("min", "max", "sum", "mean", "product"):
            value = self._record.get(name)
            if value is not None:
                parts.append(f"{name}={_double_text(value)}")
        entries = self._mode_entries()
        if entries is not None:
            parts.append(f"mode=<{len(entries)} value(s)>")
        if "value_counts" in self._record:
            parts.append(f"value_counts=<{len(self._record['value_counts'])} key(s)>")
        if "types" in self._record:
            parts.append("types={" + ", ".join(sorted(self._record["types"])) + "}")
        return "MergedResult(" + ", ".join(parts) + ")"


class MergedQuery:
    """What ``jolvan.dask.query`` returns: the files it read and one ``MergedResult`` per
    query, read with ``result(query)`` like ``jolvan.Query.result``."""

    def __init__(self, sources, queries, accumulators, results):
        self._sources = sources
        self._queries = queries
        self._accumulators = accumulators
        self._results = results

    sources = property(lambda self: list(self._sources), doc="The files read, in merge order.")
    queries = property(lambda self: list(self._queries))
    accumulators = property(lambda self: [list(kinds) for kinds in self._accumulators])
    n_sources = property(lambda self: len(self._sources))
    n_queries = property(lambda self: len(self._queries))

    def result(self, query=None):
        """The merged result of a query, by index (negative counts from the end) or text."""
        if query is None:
            query = 0
        if isinstance(query, bool) or not isinstance(query, (int, str)):
            raise TypeError("query must be an int index or a string (a query name), got "
                            + type(query).__name__)
        if isinstance(query, str):
            matches = [i for i, text in enumerate(self._queries) if text == query]
            if not matches:
                raise KeyError(f"no query named {_quoted(query)}; valid queries: "
                               + "[" + ", ".join(_quoted(t) for t in self._queries) + "]")
            if len(matches) > 1:
                raise ValueError(f"query {_quoted(query)} is ambiguous (appears more than once); "
                                 "use an integer index")
            query = matches[0]
        index = query + len(self._queries) if query < 0 else query
        if not 0 <= index < len(self._queries):
            raise IndexError(f"no query {query} ({len(self._queries)} queries)")
        return self._results[index]

    def __repr__(self):
        return f"MergedQuery(sources={len(self._sources)} file(s), queries={self._queries!r})"


def _raise_file_failure(index, source, outcome):
    message = outcome["message"]
    # The worker's message names its one-source run ("source 0 ..."): name the file instead.
    if message.startswith("source 0 "):
        message = message[len("source 0 "):]
    message = f"source {index} ({_quoted(source)}) {message}"
    if outcome["failure"] in ("Incomplete", "Corrupted"):
        raise getattr(_errors, outcome["failure"])(message, outcome["offset"], [])
    raise RuntimeError(message)


def query(sources, queries, accumulators=None, *, client=None, use_float=False, mode=None,
          max_threads=None):
    """Runs ``jolvan.Query(file, queries, accumulators)`` for every file on a Dask cluster and
    merges the per-file results into one ``MergedResult`` per query (see the module's help for
    what merges and in which order). Returns a ``MergedQuery``.

    ``queries`` and ``accumulators`` take the forms of ``jolvan.Query``, and are checked by it
    before anything is sent to the cluster. ``client``: a ``distributed.Client``; by default
    dask's current scheduler (the default client, if one exists). ``mode`` and ``max_threads``
    are passed to each file's ``Query``. A file whose scan fails raises, once all files are
    done, the failure of the first such file in source order (``Incomplete``, ``Corrupted``
    or ``RuntimeError``, naming the file; partial results are not gathered across files).
    """
    _refuse_bound_streams(queries, accumulators)
    # A scan of no input checks the queries and accumulators as the workers' Query will, and
    # names every accumulator.
    probe = jolvan.Query(b"[]", queries, accumulators, mode="batched")
    kinds = list(zip(probe.queries, probe.accumulators))
    plan = _file_plan(kinds)
    paths = _expand_sources(sources)
    options = {"mode": mode, "max_threads": max_threads}
    tasks = [dask.delayed(_scan_file)(path, plan, options, dask_key_name=f"jolvan-query-{i}-"
                                      + dask.base.tokenize(path, plan, options))
             for i, path in enumerate(paths)]
    outcomes = dask.compute(*tasks, scheduler=client) if client is not None else dask.compute(*tasks)
    merged = {text: _Merged() for text in plan}
    for index, (path, outcome) in enumerate(zip(paths, outcomes)):
        if "failure" in outcome:
            _raise_file_failure(index, path, outcome)
        for text, facts in outcome["facts"].items():
            merged[text].add(facts)
    results = [MergedResult(merged[text].record(query_kinds), use_float)
               for text, query_kinds in kinds]
    return MergedQuery(paths, probe.queries, probe.accumulators, results)
