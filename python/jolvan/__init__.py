"""jolvan: query, profile and reshape JSON and NDJSON in one streaming pass."""

from . import jolvan as _native
from .jolvan import *  # noqa: F401,F403  (the compiled module's __all__)

__all__ = list(_native.__all__)
