"""The notebook (HTML) forms of Table, Description and QueryResult.

The classes' ``_repr_html_`` methods call the renderers here. Everything shown comes from the
data (column names, values, paths, type names), so every text goes through ``html.escape``
before it reaches the page.
"""

from __future__ import annotations

import html
from typing import Any, Iterable, Sequence

# Longest text shown in one cell before it is cut with an ellipsis.
_CELL_CHARS = 80
# Paths a profile shows before pointing at .paths() for the rest.
_DESCRIPTION_PATHS = 200
# value_counts entries (the most frequent) a result shows.
_RESULT_VALUE_COUNTS = 10

_STYLE = (
    "<style>"
    ".jolvan-html table{border-collapse:collapse;font-size:12px}"
    ".jolvan-html th,.jolvan-html td{padding:2px 8px;text-align:right;vertical-align:top}"
    ".jolvan-html thead th{border-bottom:1px solid #999}"
    ".jolvan-html th.jolvan-left,.jolvan-html td.jolvan-left{text-align:left}"
    ".jolvan-html .jolvan-dtype{font-weight:normal;color:#777}"
    ".jolvan-html .jolvan-null{color:#999;font-style:italic}"
    ".jolvan-html .jolvan-bar{display:inline-block;height:0.8em;background:#4c78a8}"
    ".jolvan-html .jolvan-barbox{display:inline-block;width:80px;background:#e6e6e6}"
    ".jolvan-html .jolvan-caption{color:#555;font-size:12px;margin:4px 0}"
    "</style>"
)


def _escape(text: str) -> str:
    return html.escape(text, quote=True)


def _cut(text: str) -> str:
    return text if len(text) <= _CELL_CHARS else text[: _CELL_CHARS - 1] + "\u2026"


def _value_html(value: Any) -> str:
    """One value as cell content: None as a greyed null, text cut and escaped."""
    if value is None:
        return '<span class="jolvan-null">null</span>'
    # str() of a list or dict shows its items' reprs; of a Decimal or datetime, the plain text.
    return _escape(_cut(value if isinstance(value, str) else str(value)))


def _row_html(cells: Iterable[str], *, header: bool = False, left: Sequence[int] = ()) -> str:
    tag = "th" if header else "td"
    parts: list[str] = []
    for index, cell in enumerate(cells):
        klass = ' class="jolvan-left"' if index in left else ""
        parts.append(f"<{tag}{klass}>{cell}</{tag}>")
    return "<tr>" + "".join(parts) + "</tr>"


def _frame(body: str, caption: str) -> str:
    return (
        f'<div class="jolvan-html">{_STYLE}<table>{body}</table>'
        f'<p class="jolvan-caption">{caption}</p></div>'
    )


def _plural(count: int, word: str) -> str:
    return f"{count:,} {word}" + ("" if count == 1 else "s")


def table_html(table: Any, preview: list[Any] | None) -> str:
    """A Table: its first rows under the column names and types, then "rows × columns".

    ``preview`` holds the first rows of each column, in column order, or None once the
    columns have been converted (the table then shows its names and types only).
    """
    names = table.names
    dtypes = [dtype for _, dtype in table.dtypes]
    header = [""] + [
        f'{_escape(_cut(name))}<br><span class="jolvan-dtype">{_escape(dtype)}</span>'
        for name, dtype in zip(names, dtypes)
    ]
    body = ["<thead>", _row_html(header, header=True), "</thead><tbody>"]
    n_rows = table.n_rows
    if preview is not None:
        columns = [list(column.tolist() if hasattr(column, "tolist") else column) for column in preview]
        shown = min((len(column) for column in columns), default=0)
        for row in range(shown):
            body.append(_row_html([str(row)] + [_value_html(column[row]) for column in columns]))
        if n_rows > shown:
            body.append(_row_html(["\u2026"] * (len(names) + 1)))
    body.append("</tbody>")
    caption = f"{_plural(n_rows, 'row')} \u00d7 {_plural(len(names), 'column')}"
    if table.bytes_covered is not None:
        caption += f", stopped at byte {table.bytes_covered:,}"
    if preview is None:
        caption += " (the columns have already been converted)"
    return _frame("".join(body), _escape(caption))


def _path_segments(path: str) -> list[str]:
    """ "a[].b" -> ["a", "[]", "b"]: the steps a profile path is made of."""
    if path == "$":
        return []
    segments: list[str] = []
    for part in path.split("."):
        name = part
        brackets = 0
        while name.endswith("[]"):
            name = name[:-2]
            brackets += 1
        if name or not brackets:
            segments.append(name)
        segments.extend(["[]"] * brackets)
    return segments


def _types_text(types: dict[str, int], count: int) -> str:
    return ", ".join(name if n == count else f"{name}\u00d7{n:,}" for name, n in types.items())


def description_html(description: Any) -> str:
    """A Description: paths as an indented tree, with counts, types, distinct counts and a bar
    of how often each path occurs beside the most frequent one."""
    paths = description.paths()
    largest = max((stats["count"] for stats in paths.values()), default=0)
    header = _row_html(["path", "count", "", "distinct", "types"], header=True, left=(0, 2, 4))
    body = ["<thead>", header, "</thead><tbody>"]
    for shown, (path, stats) in enumerate(paths.items()):
        if shown == _DESCRIPTION_PATHS:
            more = len(paths) - _DESCRIPTION_PATHS
            body.append(
                _row_html([_escape(f"\u2026 {more:,} more paths (see .paths())")], left=(0,))
            )
            break
        segments = _path_segments(path)
        label = segments[-1] if segments else "$"
        indent = len(segments)
        count = stats["count"]
        width = 0.0 if largest == 0 else 100.0 * count / largest
        distinct = stats["distinct"]
        distinct_text = "high" if distinct is None else "\u2014" if distinct == 0 else f"{distinct:,}"
        body.append(
            _row_html(
                [
                    f'<span title="{_escape(path)}" style="padding-left:{indent * 1.2:.1f}em">'
                    f"{_escape(_cut(label))}</span>",
                    f"{count:,}",
                    f'<span class="jolvan-barbox"><span class="jolvan-bar" '
                    f'style="width:{width:.1f}%"></span></span>',
                    _escape(distinct_text),
                    _escape(_types_text(stats["types"], count)),
                ],
                left=(0, 2, 4),
            )
        )
    body.append("</tbody>")
    megabytes = description.bytes_scanned / 1_000_000
    caption = (
        f"{_plural(len(paths), 'path')}, max depth {description.max_depth}, "
        f"{megabytes:.1f} MB scanned"
    )
    return _frame("".join(body), _escape(caption))


def _answers(result: Any) -> list[tuple[str, str]]:
    """(name, cell HTML) for every answer the result holds."""
    rows: list[tuple[str, str]] = []
    for name in ("count", "count_unique", "exists", "min", "max", "sum", "mean", "product"):
        value = getattr(result, name)()
        if value is not None:
            rows.append((name, _value_html(value)))
    skipped = result.agg_skipped()
    if skipped:
        rows.append(("agg_skipped", _value_html(skipped)))
    mode = result.mode()
    if mode is not None:
        rows.append(("mode", ", ".join(f"{_value_html(v)} ({n:,})" for v, n in mode[:10])
                     + (", \u2026" if len(mode) > 10 else "")))
    types = result.types()
    if types is not None:
        rows.append(("types", _escape(", ".join(sorted(types)))))
    try:
        counts = result.value_counts()
    except TypeError as error:  # arrays or objects are no dict keys
        rows.append(("value_counts", _escape(f"(not shown: {error})")))
    else:
        if counts is not None:
            top = sorted(counts.items(), key=lambda item: -item[1])[:_RESULT_VALUE_COUNTS]
            cell = ", ".join(f"{_value_html(v)}: {n:,}" for v, n in top)
            if len(counts) > len(top):
                cell += f", \u2026 ({len(counts):,} keys)"
            rows.append(("value_counts", cell or "{}"))
    return rows


def query_result_html(result: Any) -> str:
    """A QueryResult: one row per answer it holds, and how much of its source it covers."""
    body = ["<thead>", _row_html(["answer", "value"], header=True, left=(0, 1)), "</thead><tbody>"]
    for name, cell in _answers(result):
        body.append(_row_html([_escape(name), cell], left=(0, 1)))
    body.append("</tbody>")
    if result.is_partial:
        caption = f"partial: covers the source through byte {result.bytes_covered:,}"
    elif result.bytes_covered is not None:
        caption = f"complete: the answer was settled at byte {result.bytes_covered:,}"
    else:
        caption = "complete: the whole source was read"
    return _frame("".join(body), _escape(caption))
