#!/usr/bin/env bash
# Benchmark: describe() against the ways peers learn an NDJSON file's shape.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/describe_peers.py "$@"
