#!/usr/bin/env bash
# Runs every libFuzzer program in a folder for a bounded time, all at once; fails on any crash or
# sanitizer report. Seeds come from tests/fuzz/corpus/<name>/ when present; findings stay in a temp folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(cd "$1" && pwd)"
seconds="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

pids=()
names=()
for fuzzer in "$dir"/fuzz_*; do
  [[ -x "$fuzzer" ]] || continue
  name="$(basename "$fuzzer")"
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/$name"
  [[ -d "$seeds" ]] && cp -r "$seeds/." "$corpus/"
  (cd "$work" && "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work/$name-" \
     "$corpus" >"$work/$name.log" 2>&1) &
  pids+=("$!")
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -c '' "$work/${names[$i]}.log") log lines)"
  else
    echo "fuzz: ${names[$i]} FAILED"
    tail -n 60 "$work/${names[$i]}.log"
    failed=1
  fi
done
echo "fuzz: ${#names[@]} targets run"
exit "$failed"
