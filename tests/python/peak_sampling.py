"""A child-process script that measures one call's peak memory: a thread samples a reading
while the call runs without the interpreter lock, and the script prints the largest rise of the
reading over its value before the call."""

import textwrap

_SCRIPT = """
import os, sys, threading, jolvan
{setup}
def reading():
{reading}
before = reading()
peak = [before]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], reading())
        done.wait(0.001)
sampler = threading.Thread(target=sample)
sampler.start()
{call}
done.set()
sampler.join()
print(max(peak[0], reading()) - before)
"""

# The resident size in KiB.
RESIDENT_KIB = """
with open("/proc/self/statm") as statm:
    return int(statm.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
"""

# The resident pages of mapped files, in MiB.
FILE_PAGES_MIB = """
with open("/proc/self/status") as status:
    for line in status:
        if line.startswith("RssFile:"):
            return int(line.split()[1]) // 1024
return 0
"""


def peak_script(call, reading, setup=""):
    """The script for `call` (statements; sys.argv holds the script's arguments), measuring
    with `reading` (the body of a function returning a number) after `setup` has run."""
    return _SCRIPT.format(setup=setup, reading=textwrap.indent(reading.strip(), "    "),
                          call=call)
