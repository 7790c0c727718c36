"""Exceptions raised for inputs that end too early or are not well-formed JSON.

Both carry the partial results gathered before the failure: one ``QueryResult``
per query, read back with ``recover()``.
"""

__all__ = ["Incomplete", "Corrupted", "InternalError"]


class _ScanFailure(Exception):
    def __init__(self, message, offset, results):
        super().__init__(message)
        self.message = message
        self.offset = offset
        self._results = results

    def __str__(self):
        return self.message

    def recover(self):
        """Return the results gathered before the failure, one per query."""
        return self._results


class Incomplete(_ScanFailure):
    """The input ended inside a value (a truncated file, an unterminated string)."""


class Corrupted(_ScanFailure):
    """The input is not well-formed JSON."""


class InternalError(BaseException):
    """An internal invariant of jolvan was violated: a bug, never a property of the input."""
