"""The notebook forms (_repr_html_) of Table, Description and QueryResult, parsed with the
standard library's HTML parser: structure, counts, and escaping of hostile data."""

import json
from html.parser import HTMLParser

import pytest

import jolvan

HOSTILE = "<script>alert('x')</script>"
ALLOWED_TAGS = {"div", "style", "table", "thead", "tbody", "tr", "th", "td", "br", "span", "p"}


class Page(HTMLParser):
    """Tags, the text of every table cell row by row, and the caption of one rendering."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.head_rows = []
        self.body_rows = []
        self.caption = ""
        self.cell_attrs = []  # per body row: the attributes of the spans inside its cells
        self._section = None
        self._cell = None
        self._in_caption = False
        self._in_style = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag in ("thead", "tbody"):
            self._section = tag
        elif tag == "tr":
            (self.head_rows if self._section == "thead" else self.body_rows).append([])
            if self._section == "tbody":
                self.cell_attrs.append([])
        elif tag in ("td", "th"):
            self._cell = []
        elif tag == "span" and self._section == "tbody":
            self.cell_attrs[-1].append(dict(attrs))
        elif tag == "br" and self._cell is not None:
            self._cell.append("\n")
        elif tag == "p":
            self._in_caption = True
        elif tag == "style":
            self._in_style = True

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            rows = self.head_rows if self._section == "thead" else self.body_rows
            rows[-1].append("".join(self._cell))
            self._cell = None
        elif tag == "p":
            self._in_caption = False
        elif tag == "style":
            self._in_style = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)
        elif self._in_caption:
            self.caption += data


def check_tags(page):
    assert {tag for tag, _ in page.tags} <= ALLOWED_TAGS
    for _, attrs in page.tags:
        assert not any(name.startswith("on") for name in attrs)


def ndjson(records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


# ---- Table ---------------------------------------------------------------------------------------

def test_table_shows_names_types_first_rows_and_size():
    table = jolvan.table(ndjson([{"id": i, "name": f"n{i}", "x": None if i % 2 else i / 2}
                                 for i in range(25)]), "", ["id", "name", "x"])
    page = Page(table._repr_html_())
    check_tags(page)
    assert page.head_rows == [["", "id\nint64", "name\nstr", "x\nfloat64"]]
    assert len(page.body_rows) == 11  # ten rows, then an ellipsis row
    assert page.body_rows[0] == ["0", "0", "n0", "0.0"]
    assert page.body_rows[1] == ["1", "1", "n1", "null"]
    assert page.body_rows[10] == ["\u2026"] * 4
    assert page.caption == "25 rows \u00d7 3 columns"
    # The preview consumes nothing, and the text form stays as it was.
    assert repr(table) == "Table(25 rows, [id:int64, name:str, x:float64])"
    assert table.to_dict()["name"][24] == "n24"


def test_table_escapes_hostile_names_and_values():
    table = jolvan.table(ndjson([{"v": HOSTILE, "w": [HOSTILE]}]), "", {HOSTILE: "v", "w": "w"})
    text = table._repr_html_()
    assert "<script" not in text
    page = Page(text)
    check_tags(page)
    assert page.head_rows[0][1] == HOSTILE + "\nstr"
    assert page.body_rows[0][1] == HOSTILE
    assert page.body_rows[0][2] == repr([HOSTILE])


def test_table_after_conversion_and_of_every_size():
    table = jolvan.table(ndjson([{"a": 1}]), "", ["a"])
    table.to_arrow()
    page = Page(table._repr_html_())
    assert page.body_rows == []
    assert page.caption == "1 row \u00d7 1 column (the columns have already been converted)"
    stopped = jolvan.table(ndjson([{"a": 1}, {"a": 2}]), "", ["a"], limit=1)
    assert Page(stopped._repr_html_()).caption.startswith("1 row \u00d7 1 column, stopped at byte ")
    empty = jolvan.table(b"", "", ["a", "b"])
    page = Page(empty._repr_html_())
    assert page.body_rows == []
    assert page.caption == "0 rows \u00d7 2 columns"


# ---- Description --------------------------------------------------------------------------------

def test_description_is_an_indented_tree_with_counts_types_and_bars():
    description = jolvan.describe(b'{"a": 1, "b": [1, 2, {"c": null}]}')
    page = Page(description._repr_html_())
    check_tags(page)
    assert page.head_rows == [["path", "count", "", "distinct", "types"]]
    assert page.body_rows == [
        ["$", "1", "", "\u2014", "object"],
        ["a", "1", "", "1", "number"],
        ["b", "1", "", "\u2014", "array"],
        ["[]", "3", "", "2", "number\u00d72, object\u00d71"],
        ["c", "1", "", "1", "null"],
    ]
    labels = [row[0] for row in page.cell_attrs]
    assert [attrs["title"] for attrs in labels] == ["$", "a", "b", "b[]", "b[].c"]
    indents = [float(attrs["style"].split(":")[1].rstrip("em")) for attrs in labels]
    assert indents == sorted(indents[:2]) + indents[2:]
    assert indents[0] < indents[1] == indents[2] < indents[3] < indents[4]
    # The bar of each path, against the most frequent one (b[], three values).
    bars = [row[2]["style"] for row in page.cell_attrs]
    assert bars == ["width:33.3%", "width:33.3%", "width:33.3%", "width:100.0%", "width:33.3%"]
    assert page.caption == "5 paths, max depth 3, 0.0 MB scanned"
    assert repr(description).startswith("Description(5 paths, max_depth=3, 0.0MB scanned)")


def test_description_escapes_paths_and_marks_overflowed_distinct_counts():
    records = [{HOSTILE: i, "x": {"y": i}} for i in range(5)]
    description = jolvan.describe(ndjson(records), distinct_cap=2)
    text = description._repr_html_()
    assert "<script" not in text
    page = Page(text)
    check_tags(page)
    assert [row[0] for row in page.body_rows] == ["$", HOSTILE, "x", "y"]
    assert page.cell_attrs[1][0]["title"] == HOSTILE
    assert [row[3] for row in page.body_rows] == ["\u2014", "high", "\u2014", "high"]
    assert [row[1] for row in page.body_rows] == ["5"] * 4


def test_description_of_an_empty_source():
    page = Page(jolvan.describe(b"")._repr_html_())
    assert page.body_rows == []
    assert page.caption == "0 paths, max depth 0, 0.0 MB scanned"


# ---- QueryResult --------------------------------------------------------------------------------

def test_query_result_lists_its_answers():
    strings = ndjson([{"v": "a"}, {"v": HOSTILE}, {"v": HOSTILE}])
    result = jolvan.Query(strings, "v", ["value_counts", "types"]).result()
    text = result._repr_html_()
    assert "<script" not in text
    page = Page(text)
    check_tags(page)
    assert page.head_rows == [["answer", "value"]]
    assert page.body_rows == [
        ["count", "3"],
        ["count_unique", "2"],
        ["exists", "True"],
        ["mode", f"{HOSTILE} (2)"],
        ["types", "string"],
        ["value_counts", f"{HOSTILE}: 2, a: 1"],
    ]
    assert page.caption == "complete: the whole source was read"
    assert repr(result) == ("QueryResult(count=3, count_unique=2, exists=True, "
                            "mode=<1 value(s)>, value_counts=<2 key(s)>, types={string})")


def test_query_result_numbers_partial_and_settled_results():
    numbers = ndjson([{"v": 1}, {"v": 2.5}, {"v": "x"}])
    result = jolvan.Query(numbers, "v", ["sum", "min", "mean"]).result()
    page = Page(result._repr_html_())
    assert page.body_rows == [["exists", "True"], ["min", "1.0"], ["sum", "3.5"],
                              ["mean", "1.75"], ["agg_skipped", "1"]]
    settled = jolvan.Query(numbers, "v", "count", limit=1).result()
    assert Page(settled._repr_html_()).caption.startswith("complete: the answer was settled at byte ")
    with pytest.raises(jolvan._errors.Incomplete) as failure:
        jolvan.Query(b'{"v": [1, 2', "v[*]", "count").result()
    partial = failure.value.recover()[0]
    page = Page(partial._repr_html_())
    assert page.caption == f"partial: covers the source through byte {partial.bytes_covered:,}"
    assert page.body_rows[0] == ["count", "2"]


def test_query_result_with_unhashable_values_still_renders():
    result = jolvan.Query(b'[[1], [1]]', "[*]", "value_counts").result()
    page = Page(result._repr_html_())
    rows = dict(page.body_rows)
    assert rows["count"] == "2"
    assert rows["value_counts"].startswith("(not shown: unhashable type")


@pytest.mark.parametrize("make", [
    lambda: jolvan.table(b'{"a": 1}', "", ["a"]),
    lambda: jolvan.describe(b'{"a": 1}'),
    lambda: jolvan.Query(b'{"a": 1}', "a", "count").result(),
])
def test_every_rendering_is_one_well_formed_fragment(make):
    text = make()._repr_html_()
    assert text.startswith('<div class="jolvan-html">') and text.endswith("</div>")
    opened = [tag for tag, _ in Page(text).tags if tag != "br"]
    assert opened.count("table") == 1
