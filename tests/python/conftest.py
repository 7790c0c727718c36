"""Fixtures shared by the Python tests."""

import gc

import pytest


@pytest.fixture
def garbage_collector_off():
    """For tests that interrupt a run with SIGINT. The signal's Python handler runs wherever the
    main thread next runs Python code, and that can be a garbage-collector callback of another
    library (hypothesis installs one): the KeyboardInterrupt is then swallowed as unraisable and
    the run never sees it. With the collector off no such callback runs during the test."""
    gc.disable()
    yield
    gc.enable()
