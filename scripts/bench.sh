#!/usr/bin/env bash
# Runs every benchmark program of a build folder (default "build"); each one
# measures the program beside its peer (OpenSSH and the like) in the same run.
set -uo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
