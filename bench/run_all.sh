#!/usr/bin/env bash
# Every workload beside its peers in one table, plus jolvan's max_threads=1 and 2 throughput.
#   ./bench/run_all.sh [--quick] [--size-mb N] [--repeat N] [--workloads a,b]
set -euo pipefail
cd "$(dirname "$0")/.."
./bench/setup.sh
.venv/bin/python bench/run_all.py "$@"
