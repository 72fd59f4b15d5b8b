#!/usr/bin/env bash
# The page in headless Chromium against the built program: load to a server
# list showing all of 1,000 servers, and the cost of one keystroke in the
# search field with those 1,000 servers.
set -euo pipefail
cd "$(dirname "$0")/../.."
export NIMBREL_BIN=${NIMBREL_BIN:-$PWD/${1:-build}/nimbrel}
node bench/ui/load.mjs
node bench/ui/search.mjs
