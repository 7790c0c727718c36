#!/usr/bin/env bash
# Benchmark: jolvan's group_by against duckdb and polars on one generated NDJSON file.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/group_by_peers.py "$@"
