#!/usr/bin/env bash
# Cross-builds the Windows preset with mingw-w64 and runs its tests under wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QV_JOBS:-$(nproc)}"
started=$SECONDS

# The windows preset's build folder (QV_WINDOWS_BUILD_DIR for another), and the wine prefix that its
# toolchain file gives the test emulator.
build="${QV_WINDOWS_BUILD_DIR:-$root/build/windows}"
wine_run=("$root/scripts/wine-run.sh" "$build/wineprefix")
wineserver="$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)"

cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

# The first wine program creates the prefix (about 20 s once) and starts a wine server that stays up between
# the test programs; it goes when the run ends.
echo "wine: $("${wine_run[@]}" --version)"
stop_wineserver() { WINEPREFIX="$build/wineprefix" "$wineserver" -k 2>/dev/null || true; }
trap stop_wineserver EXIT

ctest --test-dir "$build" -j "$jobs" --output-on-failure
echo "windows build and tests: $((SECONDS - started)) s"
