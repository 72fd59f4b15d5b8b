#!/usr/bin/env bash
# Runs every benchmark program of the release build. Figures that compare with
# a peer (OpenSSH, Python) are measured in the same run and printed as ratios.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
for s in scripts/bench.d/*.sh; do
  [ -x "$s" ] || continue
  echo "== $(basename "$s" .sh)"
  "$s" "$build" || status=1
done
exit $status
