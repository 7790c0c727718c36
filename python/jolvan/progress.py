"""Progress bars for long scans: a ``tqdm`` bar driven by ``Query``'s progress callback.

``Query(..., progress=callback)`` calls ``callback(bytes_scanned, results)`` on the thread that
runs the query, every ``progress_interval`` bytes (8 MiB unless given), with the bytes of the
source consumed so far (after decompression) and one partial ``QueryResult`` per query; a truthy
return value stops the scan early. :func:`tqdm_progress` turns such calls into a ``tqdm`` bar::

    from jolvan import Query
    from jolvan.progress import tqdm_progress

    with tqdm_progress("events.ndjson") as progress:
        q = Query("events.ndjson", "repo.name", "count_unique", progress=progress)

The bar counts bytes scanned; its total is the size of the file when it can be known before the
scan (a plain file path, a ``pathlib.Path`` or in-memory bytes; not a compressed file, whose
decompressed size is unknown, nor a glob, a URL or a file-like object). ``tqdm`` is an optional
dependency (``pip install tqdm``, or the ``progress`` extra of jolvan).
"""

from __future__ import annotations

import os

__all__ = ["TqdmProgress", "tqdm_progress", "known_size"]

_GLOB_CHARACTERS = frozenset("*?[")
_COMPRESSED_ENDINGS = (".gz", ".zst", ".zstd")


def known_size(source):
    """The number of bytes a scan of ``source`` will consume, when that is known beforehand.

    In-memory ``bytes`` and ``bytearray`` sources give their length; a path (a ``str`` or an
    ``os.PathLike``) naming an uncompressed regular file gives the file's size. Everything else
    (JSON text, globs, URLs, compressed files, file-like objects, ``Source`` objects) gives
    ``None``.
    """
    if isinstance(source, (bytes, bytearray)):
        return len(source)
    if isinstance(source, os.PathLike):
        source = os.fsdecode(os.fspath(source))
    elif not isinstance(source, str):
        return None
    stripped = source.lstrip()
    if stripped.startswith(("[", "{")) or "://" in source:
        return None
    if _GLOB_CHARACTERS & set(source) or source.lower().endswith(_COMPRESSED_ENDINGS):
        return None
    try:
        return os.path.getsize(source) if os.path.isfile(source) else None
    except OSError:
        return None


class TqdmProgress:
    """A ``Query`` progress callback that advances a ``tqdm`` bar by the bytes scanned.

    Pass the object itself as ``Query(..., progress=...)`` for a single source, or wrap each of
    several sources with :meth:`source` so that one bar shows the bytes of all of them. The
    callback never asks the scan to stop (it returns ``False``).

    The last progress call comes at a buffer boundary before the end of the source, so the bar
    is completed by :meth:`close` (or by leaving the ``with`` block without an exception), which
    moves it to its total when that is known.
    """

    def __init__(self, total=None, **tqdm_kwargs):
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError(
                "jolvan.progress needs tqdm installed: pip install tqdm") from error
        options = {"unit": "B", "unit_scale": True, "unit_divisor": 1024, "desc": "scanned"}
        options.update(tqdm_kwargs)
        self.bar = tqdm(total=total, **options)
        self._scanned = {}

    def __call__(self, bytes_scanned, results):
        self.advance(None, bytes_scanned)
        return False

    def advance(self, key, bytes_scanned):
        """Record that the source known as ``key`` has now consumed ``bytes_scanned`` bytes."""
        previous = self._scanned.get(key, 0)
        self._scanned[key] = bytes_scanned
        if bytes_scanned > previous:
            self.bar.update(bytes_scanned - previous)

    def source(self, source, **source_options):
        """``jolvan.Source(source, progress=..., **source_options)`` reporting into this bar.

        The source must resolve to exactly one input (``Source(progress=...)`` requires it);
        its size, when known, is added to the bar's total.
        """
        from . import Source

        size = known_size(source)
        if size is not None:
            self.bar.total = (self.bar.total or 0) + size
            self.bar.refresh()
        key = object()

        def report(bytes_scanned, results):
            self.advance(key, bytes_scanned)
            return False

        return Source(source, progress=report, **source_options)

    def close(self, complete=True):
        """Close the bar; with ``complete``, first move it to its total when that is known."""
        if complete and self.bar.total is not None and self.bar.n < self.bar.total:
            self.bar.update(self.bar.total - self.bar.n)
        self.bar.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.close(complete=exc_type is None)
        return False


def tqdm_progress(source=None, *, total=None, **tqdm_kwargs):
    """A :class:`TqdmProgress` callback for ``Query(..., progress=...)``.

    ``total`` is the number of bytes the bar counts up to; when it is omitted it is taken from
    ``source`` by :func:`known_size` (``None`` leaves the bar without a total: it shows the bytes
    scanned and the rate). Other keyword arguments go to ``tqdm`` (``desc=``, ``file=``,
    ``disable=``, ``delay=``, ...); the bar counts bytes with binary unit prefixes.

    Use it as a context manager, or call ``close()`` after the query, to complete and close the
    bar.
    """
    if total is None and source is not None:
        total = known_size(source)
    return TqdmProgress(total=total, **tqdm_kwargs)
