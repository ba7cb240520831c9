#!/usr/bin/env bash
# Installs what the tests need (scripts/setup.sh test), builds, and runs every test: the native suite
# (ASan + UBSan), the suites that share state between threads under ThreadSanitizer, the Windows build's
# suite under wine, and a bounded run of every fuzz target. Fails when any part fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QV_JOBS:-$(nproc)}"
fuzz_seconds="${QV_FUZZ_SECONDS:-20}"

stage() { printf '\n==== %s ====\n' "$*"; }

stage "packages for the tests"
"$root/scripts/setup.sh" test

stage "native build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

# The suites (test programs qv_<suite>_tests) that run under ThreadSanitizer; add one to the list once
# it runs clean.
tsan_suites=(common platform proto client tools daemon smartdns)
tsan_programs=()
for suite in "${tsan_suites[@]}"; do tsan_programs+=("qv_${suite}_tests"); done
stage "ThreadSanitizer: ${tsan_suites[*]}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_programs[@]}"
ctest --preset tsan -j "$jobs" -R "^($(IFS='|'; echo "${tsan_programs[*]}"))\$"

stage "Windows build and tests under wine"
"$root/scripts/test-windows.sh"

stage "fuzz targets, ${fuzz_seconds}s each"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target qv_fuzzers
"$root/scripts/fuzz.sh" "$root/build/fuzz/fuzzers" "$fuzz_seconds"

stage "all tests passed"
