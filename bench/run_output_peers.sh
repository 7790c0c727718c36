#!/usr/bin/env bash
# Benchmark: reshaping NDJSON into NDJSON and parquet files, beside jq, duckdb and polars.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/output_peers.py "$@"
