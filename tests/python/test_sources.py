"""Sources: the Source class, how each object form is classified, glob expansion, file
de-duplication, labels, URLs through fsspec, and reading Python file-like objects raw or through
the gzip and zstd decoders."""

import gc
import gzip
import io
import os
import subprocess
import sys
import textwrap
import weakref

import fsspec
import pytest
import zstandard

import jolvan
from jolvan import Query, Source
from jolvan import _errors

NOT_A_SOURCE = ("each source must be a path/glob string, JSON text (str/bytes), or a file-like "
                "object with read()")


def counts(sources, query="[*]", **kwargs):
    """The labels of a Query over `sources` and the match count of `query` per source."""
    q = Query(sources, query, "count", **kwargs)
    return q.sources, [q.result(i).count() for i in range(q.n_sources)]


def stored_failure(sources, **kwargs):
    """The message of the RuntimeError raised for a source whose read failed."""
    q = Query(sources, "[*]", "count", **kwargs)
    with pytest.raises(RuntimeError) as info:
        q.result(0)
    return str(info.value)


def zstd(data, **kwargs):
    return zstandard.ZstdCompressor(**kwargs).compress(data)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A directory of small JSON arrays (its real path), made the current directory:
    a.json [1], b.json [1,2], .hidden.json, a directory named c.json, sub/d.json,
    .cfg/e.json."""
    root = tmp_path.resolve()
    (root / "a.json").write_text("[1]")
    (root / "b.json").write_text("[1, 2]")
    (root / ".hidden.json").write_text("[1, 2, 3]")
    (root / "c.json").mkdir()
    (root / "sub").mkdir()
    (root / "sub" / "d.json").write_text("[1, 2, 3, 4]")
    (root / ".cfg").mkdir()
    (root / ".cfg" / "e.json").write_text("[1, 2, 3, 4, 5]")
    monkeypatch.chdir(root)
    return root


# ---- The Source class ---------------------------------------------------------------------------

def test_source_is_registered_after_query_with_its_signature():
    assert jolvan.__all__[:4] == ["__version__", "Query", "Source", "QueryResult"]
    assert jolvan.Source.__text_signature__ == (
        "(obj, *, progress=None, progress_interval=None, name=None, compression=None)")
    with pytest.raises(TypeError):
        class Derived(Source):  # noqa: F841  (the class cannot be subclassed)
            pass


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((Source("a.json"),), {}, ValueError,
         "Source cannot wrap another Source; pass the underlying source once"),
        # The wrapping check comes before the option checks.
        ((Source("a.json"),), dict(progress_interval=0, compression="bad"), ValueError,
         "Source cannot wrap another Source; pass the underlying source once"),
        (("a.json",), dict(progress_interval=5), ValueError,
         "progress_interval= only makes sense with a progress= callback"),
        (("a.json",), dict(progress=None, progress_interval=5, compression="bad"), ValueError,
         "progress_interval= only makes sense with a progress= callback"),
        (("a.json",), dict(progress=print, progress_interval=0), ValueError,
         "progress_interval must be at least 1"),
        (("a.json",), dict(compression="GZIP"), ValueError,
         'compression must be "gzip", "zstd", or "none", got "GZIP"'),
        (("a.json",), dict(compression="bz2\n"), ValueError,
         'compression must be "gzip", "zstd", or "none", got "bz2\\n"'),
        (("a.json",), dict(compression=""), ValueError,
         'compression must be "gzip", "zstd", or "none", got ""'),
    ],
)
def test_source_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        Source(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, error, fragment",
    [
        (dict(name=3), TypeError, "name"),
        (dict(compression=b"gzip"), TypeError, "compression"),
        (dict(progress=print, progress_interval="8"), TypeError, "progress_interval"),
        (dict(progress=print, progress_interval=-1), OverflowError, ""),
        (dict(), TypeError, "Source.__new__"),
    ],
)
def test_source_argument_conversion(kwargs, error, fragment):
    args = ("a.json", "extra") if not kwargs else ("a.json",)
    with pytest.raises(error) as info:
        Source(*args, **kwargs)
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "source, text",
    [
        (Source("a.json"), "Source('a.json')"),
        (Source(b"[1]", name="n"), "Source(b'[1]', name=\"n\")"),
        (Source("a.json", progress=print, progress_interval=1024, name='x"y',
                compression="gz"),
         "Source('a.json', progress=..., progress_interval=1024, name=\"x\\\"y\", "
         "compression=\"gzip\")"),
        (Source("a.json", compression="zst"), "Source('a.json', compression=\"zstd\")"),
        (Source("a.json", compression="raw"), "Source('a.json', compression=\"none\")"),
        (Source("a.json", compression="none"), "Source('a.json', compression=\"none\")"),
        (Source("a.json", compression="zstd"), "Source('a.json', compression=\"zstd\")"),
        (Source("a.json", compression="gzip"), "Source('a.json', compression=\"gzip\")"),
        (Source("a.json", progress=0), "Source('a.json', progress=...)"),
        (Source("a.json", name="tab\there"), "Source('a.json', name=\"tab\\there\")"),
    ],
)
def test_source_repr(source, text):
    assert repr(source) == text


class BadRepr:
    def __init__(self, exception):
        self.exception = exception

    def __repr__(self):
        raise self.exception


def test_source_repr_stands_in_for_a_failing_repr_but_lets_interrupts_through():
    assert repr(Source(BadRepr(RuntimeError("no")), name="n")) == 'Source(<source>, name="n")'
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        repr(Source(BadRepr(interrupt)))
    assert info.value is interrupt


def test_source_examines_its_object_only_when_used():
    wrapped = Source(42)
    with pytest.raises(ValueError) as info:
        Query(wrapped, "a", "count")
    assert str(info.value) == NOT_A_SOURCE


def test_source_and_callback_cycle_is_collected():
    class Callback:
        def __call__(self, scanned, results):
            return False

    callback = Callback()
    callback.source = Source(b"[1]", progress=callback)
    alive = weakref.ref(callback)
    del callback
    gc.collect()
    assert alive() is None


# ---- Classification -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text",
    [
        '  \n\t{"a": [1]}',
        "\u3000\u2028\u00a0\u0085[1]",   # Unicode white space before the bracket
        "[1]",
        "\r\n{}",
    ],
)
def test_text_starting_with_a_bracket_after_white_space_is_json(text):
    q = Query(text, "a[*]", "count")
    assert q.sources == ["<bytes:0>"]


@pytest.mark.parametrize(
    "text, shown",
    [
        ("42", '"42"'),
        ("true", '"true"'),
        ("\x1c{}", '"\\u{1c}{}"'),        # a separator control that is not Unicode white space
        ("1s3://bucket/key", '"1s3://bucket/key"'),   # a scheme starts with a letter
        ("://bucket/key", '"://bucket/key"'),          # a scheme has at least one character
        ("s 3://bucket/key", '"s 3://bucket/key"'),    # no spaces in a scheme
        ("s3:/bucket/key", '"s3:/bucket/key"'),
        ("nowhere/x.json", '"nowhere/x.json"'),
        ("", '""'),
    ],
)
def test_other_text_without_glob_characters_is_a_path(tmp_path, monkeypatch, text, shown):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        Query(text, "a", "count")
    assert str(info.value) == f"not a readable file: {shown}"


def test_a_directory_is_not_a_readable_file(tree):
    with pytest.raises(ValueError) as info:
        Query("c.json", "a", "count")
    assert str(info.value) == 'not a readable file: "c.json"'


def test_bytes_are_inline_data_even_when_they_name_a_file(tree):
    q = Query([os.fsencode(tree / "a.json"), bytearray(b"[1, 2]")], "[*]", "count")
    assert q.sources == ["<bytes:0>", "<bytes:1>"]
    with pytest.raises(_errors.Corrupted):
        q.result(0)
    assert q.result(1).count() == 2


class ReadLookupFails:
    def __init__(self, exception):
        self.exception = exception

    @property
    def read(self):
        raise self.exception


@pytest.mark.parametrize(
    "source",
    [(b"[1]", b"[2]"), 42, None, ["a.json", ("b.json",)], {"a.json"}, ReadLookupFails(
        AttributeError("read"))],
)
def test_objects_without_read_are_refused(source):
    with pytest.raises(ValueError) as info:
        Query(source, "a", "count")
    assert str(info.value) == NOT_A_SOURCE


def test_an_error_looking_up_read_other_than_attribute_error_propagates():
    failure = RuntimeError("lookup failed")
    with pytest.raises(RuntimeError) as info:
        Query(ReadLookupFails(failure), "a", "count")
    assert info.value is failure


def test_source_errors_come_after_query_argument_errors(tree):
    with pytest.raises(ValueError) as info:
        Query("missing.json", "a")
    assert str(info.value) == "accumulators is required when queries is a list"
    with pytest.raises(ValueError) as info:
        Query("missing.json", "a", [])
    assert str(info.value) == 'query "a" has no accumulators'


# ---- Globs --------------------------------------------------------------------------------------

def test_glob_visits_files_in_name_order_and_skips_directories_and_hidden_files(tree):
    assert counts("*.json") == ([str(tree / "a.json"), str(tree / "b.json")], [1, 2])
    assert counts(".*.json") == ([], [])
    assert counts("?.json") == ([str(tree / "a.json"), str(tree / "b.json")], [1, 2])
    assert counts("./[!a].json") == ([str(tree / "b.json")], [2])
    # Text that starts with a bracket is JSON, even when it would make a glob.
    assert Query("[!a].json", "a", "count").sources == ["<bytes:0>"]


def test_a_literal_hidden_directory_is_reached_but_wildcards_never_enter_it(tree):
    assert counts(".cfg/*.json") == ([str(tree / ".cfg" / "e.json")], [5])
    assert counts("*/e.json") == ([], [])
    assert counts("**/e.json") == ([], [])


def test_glob_order_is_by_path_component(tree):
    # Component by component "a" < "a-b.json" < "a.json", although "a.json" < "a/z.json" as
    # whole strings.
    (tree / "a").mkdir()
    (tree / "a" / "z.json").write_text("[1, 1]")
    (tree / "a-b.json").write_text("[1, 1, 1]")
    labels, _ = counts("**/*.json")
    assert labels == [str(tree / p) for p in
                      ["a/z.json", "a-b.json", "a.json", "b.json", "sub/d.json"]]


def test_glob_matches_are_canonical_and_broken_links_are_skipped(tree):
    os.symlink(tree / "sub" / "d.json", tree / "link.json")
    os.symlink(tree / "nothing.json", tree / "broken.json")
    labels, values = counts("l*.json")
    assert (labels, values) == ([str(tree / "sub" / "d.json")], [4])
    assert counts("br*.json") == ([], [])


def test_absolute_glob(tree):
    assert counts(str(tree / "sub" / "*.json")) == ([str(tree / "sub" / "d.json")], [4])


def test_glob_without_matches_gives_no_source(tree):
    q = Query("*.ndjson", "a", "count")
    assert q.n_sources == 0 and q.sources == []
    with pytest.raises(IndexError) as info:
        q.result()
    assert str(info.value) == "no source 0 (0 sources)"


@pytest.mark.parametrize(
    "pattern, error",
    [
        ("***.json", "Pattern syntax error near position 2: wildcards are either regular `*` "
                     "or recursive `**`"),
        ("a**/x.json", "Pattern syntax error near position 2: recursive wildcards must form a "
                       "single path component"),
        ("sub/**x", "Pattern syntax error near position 6: recursive wildcards must form a "
                    "single path component"),
        ("x[z-a].json", "Pattern syntax error near position 1: invalid range pattern"),
        ("sub/[abc", "Pattern syntax error near position 4: invalid range pattern"),
    ],
)
def test_invalid_glob_messages(tree, pattern, error):
    with pytest.raises(ValueError) as info:
        Query(pattern, "a", "count")
    assert str(info.value) == f'invalid glob "{pattern}": {error}'


# ---- De-duplication and labels --------------------------------------------------------------------

def test_a_file_is_read_once_however_often_it_is_named(tree):
    os.symlink(tree / "a.json", tree / "alias.json")
    same = ["a.json", "./a.json", str(tree / "a.json"), "sub/../a.json", "alias.json"]
    assert counts(same) == (["a.json"], [1])


def test_a_path_matched_by_an_earlier_glob_is_skipped_and_the_reverse(tree):
    both = [str(tree / "a.json"), str(tree / "b.json")]
    assert counts(["*.json", "b.json"]) == (both, [1, 2])
    assert counts(["./b.json", "*.json"]) == (["./b.json", str(tree / "a.json")], [2, 1])
    assert counts(["*.json", "*.json"]) == (both, [1, 2])


def test_with_a_named_source_each_spec_keeps_its_files(tree):
    assert counts({"x": "a.json", "y": "a.json", "z": "./a.json"}) == (["x", "y", "z"], [1] * 3)
    named_and_plain = [Source("a.json", name="first"), "a.json", "*.json"]
    assert counts(named_and_plain) == (
        ["first", "a.json", str(tree / "a.json"), str(tree / "b.json")], [1, 1, 1, 2])


def test_labels_of_mixed_sources(tree):
    memory = fsspec.filesystem("memory")
    memory.pipe("/labels/data.json", b"[1, 2, 3]")
    sources = [b"[1]", io.BytesIO(b"[1, 2]"), "memory://labels/data.json", "*.json"]
    labels, values = counts(sources)
    assert labels == ["<bytes:0>", "<reader:1>", "memory://labels/data.json",
                      str(tree / "a.json"), str(tree / "b.json")]
    assert values == [1, 2, 3, 1, 2]
    assert counts(["b.json", '{"a": 1}', io.StringIO("[1]")])[0] == [
        "b.json", "<bytes:1>", "<reader:2>"]


def test_names_label_their_sources(tree):
    sources = {"inline": b"[1]", "reader": io.BytesIO(b"[1, 2]"), "file": "b.json",
               "one glob match": "s*/*.json", "wrapped": Source("a.json", name="wrapped")}
    assert counts(sources) == (list(sources), [1, 2, 2, 4, 1])
    assert counts([Source(b"[1]", name="mine"), b"[1]"])[0] == ["mine", "<bytes:1>"]


@pytest.mark.parametrize(
    "sources, message",
    [
        ({"all": "*.json"}, 'named source "all" ("*.json") must resolve to exactly one file, got 2'),
        ({"none": "*.csv"}, 'named source "none" ("*.csv") must resolve to exactly one file, got 0'),
        ([Source("*.json", name="n", progress=print)],
         'named source "n" ("*.json") must resolve to exactly one file, got 2'),
        (Source("*.json", progress=print),
         'Source(progress=...) must resolve to exactly one file; "*.json" resolved to 2'),
        (["a.json", Source("a.json", progress=print)],
         'Source(progress=...) must resolve to exactly one file; "a.json" resolved to 0'),
        ({"a": Source("a.json", name="b")},
         'source is named twice: "a" as its dict key and "b" via Source(name=...); use one'),
        ({"ok": "a.json", 3: "b.json"}, "source names must be strings"),
    ],
)
def test_named_and_progress_sources_must_be_one_file(tree, sources, message):
    with pytest.raises(ValueError) as info:
        Query(sources, "a", "count")
    assert str(info.value) == message


def test_a_named_glob_with_three_matches(tree):
    (tree / "z.json").write_text("[]")
    with pytest.raises(ValueError) as info:
        Query({"key": "*.json"}, "a", "count")
    assert str(info.value) == 'named source "key" ("*.json") must resolve to exactly one file, got 3'


def test_the_same_name_as_key_and_option_is_accepted(tree):
    assert counts({"a": Source("b.json", name="a")}) == (["a"], [2])


def test_the_first_failing_source_stops_the_expansion(tree):
    with pytest.raises(ValueError) as info:
        Query(["a.json", "missing.json", "x[z-a]"], "a", "count")
    assert str(info.value) == 'not a readable file: "missing.json"'


# ---- Compressed files and byte strings ----------------------------------------------------------

def ndjson(first, count):
    return b"".join(b'{"n": %d}\n' % i for i in range(first, first + count))


@pytest.fixture
def compressed(tree):
    """Compressed copies of NDJSON records, each made of two members or frames."""
    part1, part2 = ndjson(0, 3000), ndjson(3000, 2000)
    gz = gzip.compress(part1) + gzip.compress(part2)
    zs = zstd(part1) + zstd(part2, write_checksum=True)
    files = {"two.json.gz": gz, "UPPER.NDJSON.GZ": gz, "two.json.zst": zs, "two.ndjson.zstd": zs,
             "spelled.gzip": gz}
    for name, data in files.items():
        (tree / name).write_bytes(data)
    return gz, zs


@pytest.mark.parametrize(
    "source",
    ["two.json.gz", "UPPER.NDJSON.GZ", "two.json.zst", "two.ndjson.zstd",
     Source("spelled.gzip", compression="gzip"), Source("spelled.gzip", compression="gz"),
     Source("two.json.zst", compression="zst")],
)
def test_compressed_files_decode_every_member(compressed, source):
    assert counts(source, "n")[1] == [5000]


def test_compression_is_carried_to_every_file_of_a_glob(compressed, tree):
    (tree / "other.gzip").write_bytes(gzip.compress(b'{"n": 1}'))
    assert counts(Source("*.gzip", compression="gzip"), "n")[1] == [1, 5000]


@pytest.mark.parametrize("source", [Source("two.json.gz", compression="none"), "spelled.gzip"])
def test_compressed_bytes_read_raw_are_malformed(compressed, source):
    q = Query(source, "n", "count")
    with pytest.raises(_errors.Corrupted) as info:
        q.result()
    assert str(info.value).startswith("source 0 is malformed: malformed JSON at byte 0")


def test_compressed_byte_strings_and_readers_decode_only_when_asked(compressed):
    gz, zs = compressed
    for data, names in [(gz, ["gzip", "gz"]), (zs, ["zstd", "zst"])]:
        for name in names:
            sources = [Source(data, compression=name), Source(io.BytesIO(data), compression=name)]
            assert counts(sources, "n")[1] == [5000, 5000]
        with pytest.raises(_errors.Corrupted):
            Query(data, "n", "count").result()
        with pytest.raises(_errors.Corrupted):
            Query(Source(io.BytesIO(data), compression="raw"), "n", "count").result()


GZ = gzip.compress(ndjson(0, 2000), mtime=0)
ZS = zstd(ndjson(0, 2000), write_checksum=True)


@pytest.mark.parametrize(
    "data, codec, message",
    [
        (GZ[:len(GZ) // 2], "gzip", "corrupt deflate stream"),
        (GZ[:10] + b"\xff" + GZ[11:], "gzip", "corrupt deflate stream"),  # reserved block type
        (GZ[:-8] + bytes([GZ[-8] ^ 1]) + GZ[-7:],                         # the CRC-32
         "gzip", "corrupt gzip stream does not have a matching checksum"),
        (GZ[:-4] + bytes([GZ[-4] ^ 1]) + GZ[-3:],                         # the length
         "gzip", "corrupt gzip stream does not have a matching checksum"),
        (b"\x1f\x8c" + GZ[2:], "gzip", "invalid gzip header"),
        (GZ + b"\x1f", "gzip", "invalid gzip header"),
        (ZS[:len(ZS) // 2], "zstd", "incomplete frame"),
        (ZS + ZS[:6], "zstd", "incomplete frame"),
        (ZS[:-2] + bytes([ZS[-2] ^ 1]) + ZS[-1:], "zstd", "Restored data doesn't match checksum"),
        (b"not zstd at all", "zstd", "Unknown frame descriptor"),
    ],
)
def test_damaged_compressed_data_fails_its_source(tree, data, codec, message):
    (tree / f"damaged.{codec}").write_bytes(data)
    for source in [Source(f"damaged.{codec}", compression=codec), Source(data, compression=codec),
                   Source(io.BytesIO(data), compression=codec)]:
        assert stored_failure(source) == f"source 0 failed: error reading source #0: {message}"


def test_a_damaged_source_does_not_disturb_the_others(tree):
    q = Query([b"[1]", Source(GZ[:100], compression="gzip"), b"[1, 2]"], "[*]", "count")
    assert q.result(0).count() == 1 and q.result(2).count() == 2
    with pytest.raises(RuntimeError) as info:
        q.result(1)
    assert str(info.value) == "source 1 failed: error reading source #1: corrupt deflate stream"


# ---- Python file-like objects ---------------------------------------------------------------------

class Recorder:
    """A binary reader that records the sizes it is asked for and its close() calls."""

    def __init__(self, data):
        self.stream = io.BytesIO(data)
        self.sizes = []
        self.closes = 0

    def read(self, size):
        self.sizes.append(size)
        return self.stream.read(size)

    def close(self):
        self.closes += 1


def big_array(length):
    """A JSON array of zeros exactly `length` bytes long, and its element count."""
    elements = (length - 1) // 2
    text = b"[" + b"0," * (elements - 1) + b"0]"
    return text + b" " * (length - len(text)), elements


def test_readers_ask_for_fixed_sizes():
    data, elements = big_array(3_000_000)
    raw, gz, zs = Recorder(data), Recorder(gzip.compress(data)), Recorder(zstd(data))
    assert counts([raw, Source(gz, compression="gzip"), Source(zs, compression="zstd")])[1] == [
        elements] * 3
    assert raw.sizes == [1048576] * 4           # three reads of data, then the empty one
    assert set(gz.sizes) == {32768} and gz.sizes[-1] == 32768
    assert set(zs.sizes) == {1048576}


def test_text_mode_readers_work_raw_but_not_compressed(tree):
    with open(tree / "b.json", encoding="utf-8") as text_file:
        assert counts([text_file, io.StringIO('{"é": [1, 2, 3]}')], "é[*]")[1] == [0, 3]
    message = stored_failure(Source(io.StringIO("[1]"), compression="gzip"))
    assert message == ("source 0 failed: error reading source #0: a compressed file-like "
                       "source's read() must return bytes (open it in binary mode)")


class Returns:
    """A reader whose read() returns the given results in turn, then b""."""

    def __init__(self, *results):
        self.results = list(results)

    def read(self, size):
        return self.results.pop(0) if self.results else b""


@pytest.mark.parametrize(
    "reader, compression, message",
    [
        (Returns(b"[1", 2), None, "file-like read() must return bytes or str"),
        (Returns(bytearray(b"[1]")), None, "file-like read() must return bytes or str"),
        (Returns(None), None, "file-like read() must return bytes or str"),
        (Returns("[\ud800]"), None, "file-like read() must return bytes or str"),
        (Returns(bytearray(GZ)), "gzip",
         "a compressed file-like source's read() must return bytes (open it in binary mode)"),
        (Returns(memoryview(ZS)), "zstd",
         "a compressed file-like source's read() must return bytes (open it in binary mode)"),
    ],
)
def test_read_results_of_the_wrong_type(reader, compression, message):
    assert stored_failure(Source(reader, compression=compression)) == (
        f"source 0 failed: error reading source #0: {message}")


def test_a_read_returning_more_than_asked():
    data, elements = big_array(2097152)
    assert counts(Returns(data))[1] == [elements]            # raw: the buffer grows
    # bytes subclasses count as bytes
    assert counts(Returns(type("Blob", (bytes,), {})(b"[1, 2]")))[1] == [2]
    for codec, asked in [("gzip", 32768), ("zstd", 1048576)]:
        assert stored_failure(Source(Returns(data), compression=codec)) == (
            f"source 0 failed: error reading source #0: file-like read({asked}) returned "
            "2097152 bytes \u2014 more than asked")


def test_short_reads_are_taken_as_they_come():
    pieces = [b"[1,", b"2", b"", b"3]"]                       # the empty read ends the input
    assert counts(Returns(*pieces[:2], b"]"))[1] == [2]
    with pytest.raises(_errors.Incomplete):
        Query(Returns(*pieces), "[*]", "count").result()


class Raises:
    def __init__(self, exception, after=b""):
        self.exception = exception
        self.after = after

    def read(self, size):
        if self.after:
            data, self.after = self.after, b""
            return data
        raise self.exception


@pytest.mark.parametrize(
    "exception, shown",
    [
        (OSError("disk gone"), "OSError: disk gone"),
        (ValueError(), "ValueError"),
        (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
         "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start "
         "byte"),
    ],
)
@pytest.mark.parametrize("compression", [None, "gzip", "zstd"])
def test_a_raising_read_fails_its_source(exception, shown, compression):
    after = {None: b"[1, ", "gzip": GZ[:40], "zstd": ZS[:40]}[compression]
    source = Source(Raises(exception, after), compression=compression)
    assert stored_failure(source) == f"source 0 failed: error reading source #0: {shown}"


@pytest.mark.parametrize("exception", [KeyboardInterrupt("stop"), SystemExit(3)])
@pytest.mark.parametrize("compression", [None, "gzip"])
@pytest.mark.parametrize("together", [False, True])
def test_interrupts_raised_by_read_pass_through_unchanged(exception, compression, together):
    source = Source(Raises(exception), compression=compression)
    with pytest.raises(BaseException) as info:
        Query([b"[1]", source, b"[2]"] if together else source, "[*]", "count")
    assert info.value is exception


def test_the_callers_file_objects_are_never_closed(tree):
    data, _ = big_array(3_000_000)
    readers = [Recorder(data), Recorder(gzip.compress(data))]
    with open(tree / "b.json", "rb") as own_file:
        sources = [readers[0], Source(readers[1], compression="gzip"), own_file]
        # limit=1 settles every query after the first buffer: the scans stop early.
        q = Query(sources, "[*]", "count", limit=1, mode="batched")
        assert [q.result(i).count() for i in range(3)] == [1, 1, 1]
        assert not own_file.closed
    assert [r.closes for r in readers] == [0, 0]
    failing = Recorder(b"[1,")
    Query(failing, "[*]", "count")
    assert failing.closes == 0


# ---- URLs ---------------------------------------------------------------------------------------

class TrackedFileSystem(fsspec.AbstractFileSystem):
    """An in-memory file system whose files can be closed, keeping every file it opens."""

    protocol = "tracked"
    contents = {}
    opened = []

    def _open(self, path, mode="rb", **kwargs):
        file = io.BytesIO(self.contents[self._strip_protocol(path)])
        TrackedFileSystem.opened.append(file)
        return file


fsspec.register_implementation("tracked", TrackedFileSystem, clobber=True)


def test_memory_and_file_urls(tree):
    fsspec.filesystem("memory").pipe("/urls/data.ndjson", ndjson(0, 10))
    (tree / "local.ndjson.gz").write_bytes(gzip.compress(ndjson(0, 7)))
    url = (tree / "local.ndjson.gz").as_uri()
    # fsspec infers gzip from the name, so the file object already gives decoded bytes.
    assert counts(["memory://urls/data.ndjson", url], "n") == (
        ["memory://urls/data.ndjson", url], [10, 7])
    assert counts({"named": "memory://urls/data.ndjson"}, "n") == (["named"], [10])


def test_url_errors_propagate(tree):
    with pytest.raises(FileNotFoundError):
        Query("memory://urls/missing.json", "a", "count")


def test_url_file_objects_are_closed_only_when_a_scan_stops_early():
    data, elements = big_array(3_000_000)
    TrackedFileSystem.contents["big.json"] = data
    TrackedFileSystem.opened.clear()
    Query("tracked://big.json", "[*]", "count", limit=1, mode="batched")
    assert [f.closed for f in TrackedFileSystem.opened] == [True]
    TrackedFileSystem.opened.clear()
    assert Query("tracked://big.json", "[*]", "count").result().count() == elements
    assert [f.closed for f in TrackedFileSystem.opened] == [False]


@pytest.mark.parametrize(
    "text",
    ["s3://bucket/key.json", "file:///no/such/file", "S3+x-y.z://a/b", "memory://x"],
)
def test_urls_are_opened_with_fsspec_open(monkeypatch, text):
    calls = []

    class Opener:
        def open(self):
            return io.BytesIO(b"[1, 2]")

    def fake_open(*args, **kwargs):
        calls.append((args, kwargs))
        return Opener()

    monkeypatch.setattr(fsspec, "open", fake_open)
    assert counts(text) == ([text], [2])
    assert calls == [((text, "rb"), {"compression": "infer"})]


def test_the_message_when_fsspec_is_missing():
    script = textwrap.dedent("""
        import sys
        sys.modules["fsspec"] = None
        import jolvan
        try:
            jolvan.Query(["[1]", "s3://bucket/key.json"], "a", "count")
        except ImportError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True)
    assert done.stdout == (
        '"s3://bucket/key.json" looks like a URL, but fsspec is not installed. Either `pip '
        "install fsspec` (plus the backend for this scheme, e.g. s3fs for s3://), or open the "
        "source yourself and pass the file object.\n")
