#!/usr/bin/env bash
# Builds the extension module and installs the jolvan package into .venv (run setup.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
# JOLVAN_WERROR=ON in the environment builds with warnings as errors (test.sh and CI do).
cmake_defines=()
if [ "${JOLVAN_WERROR:-OFF}" = "ON" ]; then
  cmake_defines+=(--config-settings=cmake.define.JOLVAN_WERROR=ON)
fi
.venv/bin/python -m pip install --quiet --no-build-isolation "${cmake_defines[@]}" .
