#!/usr/bin/env bash
# Benchmark: gzip and zstd inputs, and many files in one Query.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/compressed_and_many.py "$@"
