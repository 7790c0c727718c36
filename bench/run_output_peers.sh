#!/usr/bin/env bash
# Benchmark: reshaping NDJSON into NDJSON and parquet files, beside jq, duckdb and polars.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
if ! command -v jq >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends jq
fi
.venv/bin/python bench/output_peers.py "$@"
