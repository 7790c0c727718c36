"""jolvan.progress: a tqdm bar driven by Query's progress callback, counting bytes scanned up to
the size of the source when it is known, completed and closed at the end."""

import gzip
import io
import pathlib
import subprocess
import sys

import pytest

import jolvan
from jolvan.progress import TqdmProgress, known_size, tqdm_progress

CORPUS = pathlib.Path(__file__).resolve().parents[1] / "data" / "corpus"
CANADA = CORPUS / "canada.json"  # 2.2 MB: several 1 MiB buffers in batched mode
TWITTER = CORPUS / "twitter.json"


def quiet_bar(source=None, **kwargs):
    return tqdm_progress(source, file=io.StringIO(), **kwargs)


def test_the_bar_follows_the_bytes_scanned_and_completes_at_the_file_size():
    size = CANADA.stat().st_size
    seen = []
    with quiet_bar(CANADA) as progress:
        assert progress.bar.total == size

        def spy(bytes_scanned, results):
            seen.append((bytes_scanned, progress.bar.n))
            answer = progress(bytes_scanned, results)
            seen[-1] += (progress.bar.n,)
            return answer

        q = jolvan.Query(CANADA, "features[*].geometry.coordinates[*][*][*]", "count",
                         mode="batched", progress=spy, progress_interval=1)
    # A call per 1 MiB buffer; the bar stands at each call's byte count.
    assert [call[0] for call in seen][:2] == [1_048_576, 2_097_152]
    assert all(after == scanned for scanned, _, after in seen)
    assert progress.bar.n == size
    assert q.result().count() > 0 and not q.result().is_partial


def test_an_exception_leaves_the_bar_where_it_stood():
    with pytest.raises(KeyError):
        with quiet_bar(CANADA) as progress:
            last_call = []

            def stop_early(bytes_scanned, results):
                last_call[:] = [bytes_scanned]
                progress(bytes_scanned, results)
                return True  # stop the scan at the first call

            jolvan.Query(CANADA, "x", "count", mode="batched", progress=stop_early,
                         progress_interval=1)
            raise KeyError("stop")
    # The bar was closed where the last call left it, not moved on to the total.
    assert progress.bar.n == last_call[0] and progress.bar.total == CANADA.stat().st_size


def test_a_callback_of_the_helper_never_stops_the_scan():
    progress = quiet_bar()
    assert progress(10, []) is False
    assert progress(20, []) is False and progress.bar.n == 20
    progress.close()
    assert progress.bar.total is None and progress.bar.n == 20


def test_one_bar_for_several_sources(tmp_path):
    copy = tmp_path / "canada.json"
    copy.write_bytes(CANADA.read_bytes())
    progress = quiet_bar()
    sources = [progress.source(s, progress_interval=1) for s in (CANADA, copy, TWITTER)]
    assert progress.bar.total == 2 * CANADA.stat().st_size + TWITTER.stat().st_size
    q = jolvan.Query(sources, "features", "count", mode="batched", max_threads=2)
    assert [q.result(i).count() for i in range(3)] == [1, 1, 0]
    # Each source reported its own bytes; the bar holds their sum.
    assert progress.bar.n >= 2 * 2_097_152
    progress.close()
    assert progress.bar.n == progress.bar.total


@pytest.mark.parametrize("source, size", [
    (CANADA, CANADA.stat().st_size),
    (str(CANADA), CANADA.stat().st_size),
    (b'[1, 2]', 6),
    (bytearray(b"[]"), 2),
    ('[1, 2]', None),  # JSON text
    (str(CORPUS / "*.json"), None),  # a glob
    ("s3://bucket/key.json", None),
    (CORPUS, None),  # a directory
    (CORPUS / "missing.json", None),
    (io.BytesIO(b"[]"), None),
    (jolvan.Source(CANADA), None),
])
def test_known_size(source, size):
    assert known_size(source) == size


def test_compressed_files_have_no_known_total(tmp_path):
    gz = tmp_path / "canada.json.GZ"
    gz.write_bytes(gzip.compress(CANADA.read_bytes()))
    assert known_size(gz) is None
    progress = quiet_bar(gz)
    jolvan.Query(gz, "x", "count", mode="batched", progress=progress, progress_interval=1)
    progress.close()
    assert progress.bar.total is None and 2_097_152 <= progress.bar.n <= CANADA.stat().st_size


def test_tqdm_keywords_pass_through_and_the_default_unit_is_bytes():
    stream = io.StringIO()
    progress = tqdm_progress(total=2048, file=stream, desc="events", mininterval=0)
    progress(1024, [])
    progress.close()
    assert "events" in stream.getvalue() and "1.00k/2.00k" in stream.getvalue()
    assert TqdmProgress(total=5, file=io.StringIO(), unit="rows").bar.unit == "rows"


def test_without_tqdm_the_helper_says_what_to_install(tmp_path):
    (tmp_path / "tqdm").mkdir()
    (tmp_path / "tqdm" / "__init__.py").write_text("raise ImportError('no tqdm here')\n")
    code = ("import jolvan.progress as p\n"
            "try:\n    p.tqdm_progress()\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": str(tmp_path)}, timeout=60)
    assert done.stdout == "jolvan.progress needs tqdm installed: pip install tqdm\n", done.stderr
