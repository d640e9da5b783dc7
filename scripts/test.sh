#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
preset=ci
bash scripts/build.sh "$preset"
# Every decoder under libFuzzer for a short while (about 17 s each); its verdict is kept until
# the unit tests have run too, so their summary stays the last word.
# The seed is fixed so that a finding here can be run again as it happened.
fuzz_status=0
FUZZ_SEED=${FUZZ_SEED:-20270104} bash scripts/fuzz.sh || fuzz_status=$?
ctest --preset "$preset" -j2
if [ "$fuzz_status" -ne 0 ]; then
  # Repeated last, where a shortened log still shows it.
  cat build/fuzz/findings.txt >&2 2>/dev/null || true
  echo "scripts/fuzz.sh failed (exit $fuzz_status)" >&2
  exit "$fuzz_status"
fi
