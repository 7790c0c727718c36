#!/usr/bin/env bash
# Benchmark: table() + to_polars()/to_pandas() (and table_batches() read as an Arrow stream by
# polars and duckdb) against polars, duckdb and pyarrow reading the
# same four columns of one generated NDJSON file into a DataFrame.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/table_peers.py "$@"
