#!/usr/bin/env bash
# Installs the benchmarks' packages and peers (scripts/setup.sh bench), builds the optimised preset and
# runs every benchmark program, then the comparison scripts.
# Loopback only; each program prints the ratios against its goals. Not part of pass/fail.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh" bench
echo "bench: building the release preset"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for program in build/release/bench/bench_*; do
  [[ -x "$program" ]] || continue
  printf '\n==== %s ====\n' "$(basename "$program")"
  "$program" --benchmark_min_time=0.2
done
for script in bench/*/compare.sh; do
  [[ -x "$script" ]] || continue
  printf '\n==== %s ====\n' "$script"
  BUILD="$root/build/release" "$script"
done
