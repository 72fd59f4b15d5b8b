#!/usr/bin/env bash
# Benchmarks of the page in headless Chromium against the built program:
# load to an interactive list of 1,000 servers, and search keystrokes.
# Usage: scripts/bench-ui.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
export NIMBREL_BIN=${NIMBREL_BIN:-$PWD/${1:-build}/nimbrel}
node bench/ui/load.mjs
node bench/ui/search.mjs
