#!/usr/bin/env bash
# Benchmark: jolvan's Query against the peers on one generated NDJSON file.
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/query_peers.py "$@"
