#!/usr/bin/env bash
# Installs the harness's locked npm packages and runs the page's browser tests.
# PXL_BRIDGE names the built test bridge (set by CTest); screenshots go to a printed temp folder.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
exec node --test ../../desktop/tests/ui/
