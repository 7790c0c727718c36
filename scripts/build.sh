#!/usr/bin/env bash
# Builds the extension module and installs the jolvan package into .venv (run setup.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install --quiet --no-build-isolation .
