#!/usr/bin/env bash
# Installs jolvan (via the project set-up) and the benchmark peers into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
.venv/bin/python -m pip install --quiet -r bench/requirements.txt
