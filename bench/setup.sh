#!/usr/bin/env bash
# Installs jolvan (via the project set-up) and the benchmark peers into .venv, and jq.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
.venv/bin/python -m pip install --quiet -r bench/requirements.txt
if ! command -v jq >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends jq
fi
