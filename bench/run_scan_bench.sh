#!/usr/bin/env bash
# Builds and runs the C++ benchmarks (stage 1 beside a memory read, scans, file reads, profile) on
# >= 256 MB of generated NDJSON events.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
if ! dpkg -s libsimdjson-dev >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends libsimdjson-dev
fi
.venv/bin/python -c "
import sys; sys.path.insert(0, 'examples')
from sample_events import ensure_events
ensure_events('bench/data/events_256.ndjson', 260_000_000)"
cmake -S . -B build/bench -G Ninja -DJOLVAN_BUILD_PYTHON=OFF -DJOLVAN_BUILD_TESTS=OFF \
  -DJOLVAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build/bench --target stage1_bench scan_bench read_bench
build/bench/bench/stage1_bench bench/data/events_256.ndjson
build/bench/bench/scan_bench bench/data/events_256.ndjson
build/bench/bench/read_bench bench/data/events_256.ndjson
cmake --build build/bench --target profile_bench
build/bench/bench/profile_bench bench/data/events_256.ndjson
