#!/usr/bin/env bash
# Sets up a fresh machine, builds jolvan, and runs the demo on generated sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
.venv/bin/python examples/demo.py "$@"
