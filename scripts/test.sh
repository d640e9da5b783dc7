#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
preset=ci
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j2
