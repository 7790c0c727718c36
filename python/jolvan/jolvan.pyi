"""Types of the compiled module jolvan.jolvan, whose names the package re-exports.

Description, NdjsonLines, TableBatches and ArrowColumn are returned by the functions but are
not attributes of the module: they are declared here for annotations only.
"""

from collections.abc import Callable, Mapping, Sequence
from typing import Any, Generic, Literal, Protocol, TypedDict, TypeVar, final, overload, type_check_only

import numpy
import pandas
import polars
import pyarrow
from typing_extensions import CapsuleType, Self, TypeAlias

__version__: str
__all__: list[str]

_T_co = TypeVar("_T_co", covariant=True)

# A JSON value converted to Python: None, bool, int, float (or decimal.Decimal for a number
# that no float holds exactly, unless use_float=True), str, list or dict. Typed as Any, as
# json.loads is, so that callers index and compare values without narrowing each one.
JsonValue: TypeAlias = Any

@type_check_only
class _Readable(Protocol):
    def read(self, size: int = ..., /) -> bytes | str: ...

@type_check_only
class _ExtendTarget(Protocol):
    def extend(self, values: list[Any], /) -> object: ...

@type_check_only
class _AppendTarget(Protocol):
    def append(self, buffer: NumericBuffer, /) -> object: ...

# One source: a path or glob, JSON text (str starting with "[" or "{", or bytes), a URL, a
# file-like object with read(), or any of these wrapped in Source(...).
SourceLike: TypeAlias = str | bytes | bytearray | _Readable | Source
# Several sources: a list at run time (a tuple is taken for one source and refused), typed as a
# sequence so that lists built beforehand (list[str] of paths, say) check without a cast.
SourceList: TypeAlias = Sequence[SourceLike]
# Where one source is expected, a list that expands to exactly one input is accepted too.
SingleSource: TypeAlias = SourceLike | SourceList
# A Query reads one source, a list of them, or a {name: source} dict.
QuerySources: TypeAlias = SourceLike | SourceList | Mapping[str, SourceLike]
# An Accumulator object, or a bare name such as "count" or "count_unique"; one or a list.
AccumulatorLike: TypeAlias = Accumulator | str
Accumulators: TypeAlias = AccumulatorLike | Sequence[AccumulatorLike]
ModeName: TypeAlias = Literal["auto", "pipelined", "batched"]
OnMulti: TypeAlias = Literal["error", "first", "last", "list"]
# columns=: a {name: path} dict, or a list of paths (each its own name).
Columns: TypeAlias = Mapping[str, str] | Sequence[str]
# An aggregate of group_by(): "count", (op,) or (op, path).
AggregateSpec: TypeAlias = str | tuple[str] | tuple[str, str]
# The progress callback of a Query source: (bytes scanned, results so far) -> stop when truthy.
ProgressCallback: TypeAlias = Callable[[int, list[QueryResult]], object]

@final
class Query:
    @overload
    def __new__(
        cls,
        sources: QuerySources,
        queries: str | Sequence[str],
        accumulators: Accumulators,
        *,
        max_threads: int | None = None,
        mode: ModeName | None = None,
        use_float: bool = False,
        limit: int | None = None,
        progress: ProgressCallback | None = None,
        progress_interval: int | None = None,
    ) -> Self: ...
    @overload
    def __new__(
        cls,
        sources: QuerySources,
        queries: Mapping[str, Accumulators],
        accumulators: None = None,
        *,
        max_threads: int | None = None,
        mode: ModeName | None = None,
        use_float: bool = False,
        limit: int | None = None,
        progress: ProgressCallback | None = None,
        progress_interval: int | None = None,
    ) -> Self: ...
    @property
    def n_sources(self) -> int: ...
    @property
    def n_queries(self) -> int: ...
    @property
    def sources(self) -> list[str]: ...
    @property
    def queries(self) -> list[str]: ...
    @property
    def accumulators(self) -> list[list[str]]: ...
    @property
    def mode(self) -> Literal["pipelined", "batched"]: ...
    def result(self, source: int | str | None = None, query: int | str | None = None) -> QueryResult: ...

@final
class Source:
    def __new__(
        cls,
        obj: str | bytes | bytearray | _Readable,
        *,
        progress: ProgressCallback | None = None,
        progress_interval: int | None = None,
        name: str | None = None,
        compression: str | None = None,
    ) -> Self: ...

@final
class QueryResult:
    @property
    def is_partial(self) -> bool: ...
    @property
    def bytes_covered(self) -> int | None: ...
    def count(self) -> int | None: ...
    def count_unique(self) -> int | None: ...
    def exists(self) -> bool | None: ...
    def min(self) -> float | None: ...
    def max(self) -> float | None: ...
    def sum(self) -> float | None: ...
    def mean(self) -> float | None: ...
    def product(self) -> float | None: ...
    def agg_skipped(self) -> int: ...
    def mode(self) -> list[list[Any]] | None: ...
    def types(self) -> set[str] | None: ...
    def value_counts(self) -> dict[Any, int] | None: ...
    def _repr_html_(self) -> str: ...

@final
class Accumulator: ...

@final
class NumericBuffer:
    @property
    def buffer(self) -> bytes: ...
    @property
    def skipped(self) -> int: ...
    def __len__(self) -> int: ...

@final
class Items(Generic[_T_co]):
    """The iterator of items() (values) and kvitems() ((key, value) pairs)."""

    @property
    def n_queries(self) -> int: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> _T_co: ...
    def stop(self, query_idx: int) -> None: ...
    def results(self) -> list[QueryResult]: ...

@overload
def items(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: Literal[False] = False,
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[JsonValue]: ...
@overload
def items(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: Literal[True],
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[tuple[int, JsonValue]]: ...
@overload
def items(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: bool = False,
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[Any]: ...
@overload
def kvitems(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: Literal[False] = False,
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[tuple[str, JsonValue]]: ...
@overload
def kvitems(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: Literal[True],
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[tuple[int, str, JsonValue]]: ...
@overload
def kvitems(
    source: SingleSource,
    queries: str | Sequence[str],
    *,
    with_index: bool = False,
    limit: int | None = None,
    accumulators: Accumulators | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Items[tuple[str, JsonValue] | tuple[int, str, JsonValue]]: ...

# What Table.dtypes names each column's type.
DtypeName: TypeAlias = Literal[
    "int64", "float64", "bool", "str", "timestamp", "uuid", "int8", "int16", "int32", "float32",
    "decimal", "list", "object",
]

@final
class Table:
    @property
    def n_rows(self) -> int: ...
    @property
    def names(self) -> list[str]: ...
    @property
    def dtypes(self) -> list[tuple[str, DtypeName]]: ...
    @property
    def bytes_covered(self) -> int | None: ...
    def __len__(self) -> int: ...
    def column(self, name: str) -> numpy.ndarray[Any, Any] | list[Any]: ...
    def to_dict(self) -> dict[str, numpy.ndarray[Any, Any] | list[Any]]: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_polars(self) -> polars.DataFrame: ...
    # pyarrow ships no type information: strict checkers see its classes as unknown.
    def to_arrow(self) -> pyarrow.Table: ...  # pyright: ignore[reportUnknownMemberType]
    def _repr_html_(self) -> str: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...

def table(
    source: SingleSource,
    rows: str,
    columns: Columns,
    *,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
    dtypes: Mapping[str, str] | None = None,
) -> Table: ...
def group_by(
    source: SingleSource,
    rows: str,
    by: Mapping[str, str] | str | Sequence[str],
    agg: Mapping[str, AggregateSpec],
    *,
    on_multi: OnMulti = "error",
    max_groups: int | None = ...,
    mode: ModeName | None = None,
    use_float: bool = False,
) -> Table: ...
def write_ndjson(
    source: SingleSource,
    path: str,
    rows: str,
    *,
    fields: Columns | None = None,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
) -> int: ...

@final
class NdjsonLines:
    """The iterator of ndjson_lines(): one bytes line (without its newline) per row."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> bytes: ...

def ndjson_lines(
    source: SingleSource,
    rows: str,
    *,
    fields: Columns | None = None,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
) -> NdjsonLines: ...

@final
class TableBatches:
    """The iterator of table_batches(): one Table per chunk of rows."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> Table: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...

def table_batches(
    source: SingleSource,
    rows: str,
    columns: Columns,
    *,
    batch_rows: int = 65536,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
    use_float: bool = False,
    dtypes: Mapping[str, str] | None = None,
) -> TableBatches: ...

@type_check_only
class PathStats(TypedDict):
    """What Description.paths() tells of one path."""

    count: int
    types: dict[str, int]
    distinct: int | None

@final
class Description:
    """The structural profile of one source, returned by describe()."""

    @property
    def max_depth(self) -> int: ...
    @property
    def bytes_scanned(self) -> int: ...
    def __len__(self) -> int: ...
    def paths(self) -> dict[str, PathStats]: ...
    def _repr_html_(self) -> str: ...

def describe(
    source: SingleSource,
    *,
    limit_bytes: int | None = None,
    distinct_cap: int = 1000,
    mode: ModeName | None = None,
) -> Description: ...
def write_parquet(
    source: SingleSource,
    path: str,
    rows: str,
    columns: Columns,
    *,
    dtypes: Mapping[str, str] | None = None,
    batch_rows: int = 65536,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
    compression: str = "zstd",
) -> int: ...
def write_csv(
    source: SingleSource,
    path: str,
    rows: str,
    columns: Columns,
    *,
    dtypes: Mapping[str, str] | None = None,
    batch_rows: int = 65536,
    on_multi: OnMulti = "error",
    limit: int | None = None,
    mode: ModeName | None = None,
    include_header: bool = True,
) -> int: ...

@final
class ArrowColumn:
    """One exported column's Arrow schema/array pair, claimable once."""

    def __arrow_c_array__(
        self, requested_schema: object | None = None
    ) -> tuple[CapsuleType, CapsuleType]: ...

def _arrow_export_counters() -> tuple[int, int]: ...
def _active_kernel() -> Literal["neon", "avx512", "avx2", "scalar"]: ...
def Count() -> Accumulator: ...
def CountUnique() -> Accumulator: ...
def ValueCounts() -> Accumulator: ...
def Exists() -> Accumulator: ...
def Min() -> Accumulator: ...
def Max() -> Accumulator: ...
def Sum() -> Accumulator: ...
def Mean() -> Accumulator: ...
def Product() -> Accumulator: ...
def Mode() -> Accumulator: ...
def Types() -> Accumulator: ...
@overload
def Values(into: _ExtendTarget | None = None, numeric: Literal[False] = False) -> Accumulator: ...
@overload
def Values(into: _AppendTarget | None = None, numeric: Literal[True] = ...) -> Accumulator: ...
@overload
def ValuesUnique(into: _ExtendTarget | None = None, numeric: Literal[False] = False) -> Accumulator: ...
@overload
def ValuesUnique(into: _AppendTarget | None = None, numeric: Literal[True] = ...) -> Accumulator: ...
