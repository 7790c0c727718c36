"""Puts a benchmark input into the page cache the way a file read from disk sits there.

A file the benchmark has just written sits in the page cache in the pieces its writes left:
small pages, each of which a reader's mapping or read() must handle on its own. A file read in
from disk (a user's log, or one written long ago) comes in through readahead, which on current
kernels fills the cache with large pieces instead; mapping and copying it then costs the kernel
a fraction as much. Every tool reads the inputs from the same cache, so dropping a fresh file
from the cache and reading it back once, before any tool runs, measures every tool on the
input as a user would have it.
"""

import os
import pathlib


def read_back_from_disk(path):
    """Writes the file's pages out, drops them from the cache and reads the file back in."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 22):
            pass
    finally:
        os.close(fd)


def read_all_back_from_disk(paths):
    for path in paths:
        read_back_from_disk(pathlib.Path(path))
