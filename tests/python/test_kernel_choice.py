import os
import subprocess
import sys

import pytest

import jolvan


def run_with_kernel(value):
    env = dict(os.environ)
    if value is None:
        env.pop("JOLVAN_KERNEL", None)
    else:
        env["JOLVAN_KERNEL"] = value
    code = ("import warnings; warnings.simplefilter('always'); import jolvan; "
            "print(jolvan._active_kernel())")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True)
    return done.stdout.strip(), done.stderr


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split())
    return set()


def test_active_kernel_is_one_of_the_names():
    assert jolvan._active_kernel() in ("neon", "avx512", "avx2", "scalar")
    assert jolvan._active_kernel.__text_signature__ == "()"


def test_forced_scalar_kernel_warns_on_a_vector_machine():
    name, stderr = run_with_kernel("scalar")
    assert name == "scalar"
    if "avx2" in cpu_flags():
        assert "RuntimeWarning" in stderr and "scalar stage-1 kernel" in stderr
    name, stderr = run_with_kernel(None)
    assert "RuntimeWarning" not in stderr


@pytest.mark.skipif("avx2" not in cpu_flags(), reason="needs AVX2")
def test_kernel_names_are_case_sensitive_and_fall_back_silently():
    automatic, _ = run_with_kernel(None)
    assert run_with_kernel("AVX2")[0] == automatic
    assert run_with_kernel("neon")[0] == automatic
    assert run_with_kernel("avx2")[0] == "avx2"


def test_results_do_not_depend_on_the_kernel(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text('[{"a": "x\\\\\\"y", "b": [1, 2, {"c": "]}"}]}, {"a": "z"}]' * 3000)
    code = ("import jolvan, sys; q = jolvan.Query(sys.argv[1], ['[*].a', '[*].b[*]'], "
            "['count', 'count_unique']); print(repr(q.result(query=0)), repr(q.result(query=1)))")
    outputs = set()
    for kernel in ("scalar", "avx2", "avx512"):
        env = dict(os.environ, JOLVAN_KERNEL=kernel)
        done = subprocess.run([sys.executable, "-c", code, str(path)], env=env,
                              capture_output=True, text=True, check=True)
        outputs.add(done.stdout)
    assert len(outputs) == 1
