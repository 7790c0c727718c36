#!/usr/bin/env bash
# Runs every test from a fresh clone: set-up, build, the C++ tests (ctest, then again under the
# sanitizers) and the Python tests (pytest). Fails when any suite fails or ran no test at all.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
# Warnings are errors here, so that CI stays warning-free; users' builds keep them as warnings.
JOLVAN_WERROR=ON ./scripts/build.sh
# The wheel build.sh installed is portable: installs and runs in a fresh environment.
./scripts/check_wheel.sh

python3 scripts/check_layout.py

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tests -G Ninja -DJOLVAN_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJOLVAN_WERROR=ON
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure --no-tests=error -j "$jobs"
# The same tests again under ASan+UBSan, and the threaded ones under TSan; a report fails here.
./scripts/sanitize.sh

# pytest exits 5 when it collected no test: that is a failure here, like any non-zero code.
set +e
.venv/bin/python -m pytest -q "$@"
status=$?
set -e
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests: failing" >&2
  exit 1
fi
exit "$status"
