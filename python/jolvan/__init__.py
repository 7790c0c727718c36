"""jolvan: query, profile and reshape JSON and NDJSON in one streaming pass."""

from . import jolvan as _native
from .jolvan import *  # noqa: F401,F403  (the compiled module's __all__)

__all__ = list(_native.__all__)


def _cpu_has_vector_kernel():
    """Whether this CPU could run one of the vector stage-1 kernels (AVX2 or better)."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    return "avx2" in line.split()
    except OSError:
        pass
    return False


def _warn_if_scalar_kernel():
    if _native._active_kernel() == "scalar" and _cpu_has_vector_kernel():
        import warnings

        warnings.warn(
            "jolvan is using its scalar stage-1 kernel on a CPU that has a vector kernel; "
            "scans will be much slower (is JOLVAN_KERNEL=scalar set?)",
            RuntimeWarning,
            stacklevel=2,
        )


_warn_if_scalar_kernel()
