#!/usr/bin/env bash
# Sign-in key derivation against Python hashlib PBKDF2, measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
py=/usr/bin/python3

# Sign-in key derivation against Python's hashlib PBKDF2 with the same
# iterations (the derivation is one PBKDF2 and two HMACs).
if [ -x "$build/bench/sync_bench" ]; then
  ours=() theirs=()
  for _ in 1 2 3 4 5; do
    ours+=("$("$build/bench/sync_bench" --benchmark_filter='^BM_DeriveKeys$' \
      --benchmark_min_time=0.5 --benchmark_format=json |
      $py -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')")
    theirs+=("$($py -c '
import hashlib, time
runs = []
for _ in range(5):
    t = time.perf_counter()
    hashlib.pbkdf2_hmac("sha256", b"sync password", b"tarvok-v1:user@example.com", 310000, 32)
    runs.append((time.perf_counter() - t) * 1000)
print(sorted(runs)[2])')")
  done
  $py - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
a, b = statistics.median(ours), statistics.median(theirs)
print(f"== sign-in derivation: ours {a:.1f} ms, Python hashlib {b:.1f} ms, ratio {a / b:.2f}")
PY
fi
