"""Fixtures shared by the Python tests."""

import ctypes
import gc
import signal
import sys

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


def sigint_action_address():
    """The handler the kernel runs for SIGINT (0 is the default action, 1 ignoring it), read
    with sigaction(2): native code can change it behind Python's back. None off Linux."""
    if not sys.platform.startswith("linux"):
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    action = ctypes.create_string_buffer(256)  # room for any struct sigaction
    if libc.sigaction(int(signal.SIGINT), None, action) != 0:
        return None
    # The handler is the first member of struct sigaction.
    return ctypes.c_void_p.from_buffer(action).value or 0


@pytest.fixture
def sigint_default():
    """For tests that send SIGINT to this process or to a child it starts: fails at once, with
    the reason, when the signal could not become a KeyboardInterrupt. Python installs its own
    handler only when SIGINT is not ignored at start-up, and a background job of a
    non-interactive shell starts with it ignored (children inherit that); an earlier test may
    also have replaced the handler and not put it back. Either way a run that only the
    interrupt can end would run on until a hang guard ends the whole session."""
    handler = signal.getsignal(signal.SIGINT)
    assert handler is signal.default_int_handler, (
        f"SIGINT is handled by {handler!r}, not by Python's default handler: the session was "
        "started with SIGINT ignored (a background job of a non-interactive shell), or an "
        "earlier test replaced the handler without restoring it")
    address = sigint_action_address()
    assert address not in (0, 1), (
        f"SIGINT's action in the kernel is {'the default' if address == 0 else 'to ignore it'}, "
        "while Python believes its own handler is installed: native code replaced it")


@pytest.fixture
def ctrl_c_ready(sigint_default, garbage_collector_off):
    """For tests that interrupt a run in this process: besides the handler, the signal must be
    deliverable to the main thread, and no wake-up descriptor may be left over from an event
    loop of an earlier test (the handler writes to it, whatever it now refers to)."""
    assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, []), (
        "SIGINT is blocked on the main thread")
    wakeup_fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup_fd)
    assert wakeup_fd == -1, f"a signal wake-up descriptor ({wakeup_fd}) was left set"
