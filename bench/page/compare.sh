#!/usr/bin/env bash
# Page load of the interface in headless Chromium: DOMContentLoaded, median of 20 loads. Runs in a network
# namespace of its own with only `lo` (as root directly, otherwise in a user namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build/release}"
if [[ -z ${QV_PAGE_NAMESPACE:-} ]]; then
  cmake --build "$build" -j "${QV_JOBS:-4}" --target qv-desktop_dev >/dev/null
  namespace=(unshare -n)
  [[ "$(id -u)" -eq 0 ]] || namespace=(unshare -rn)
  BUILD="$build" QV_PAGE_NAMESPACE=1 exec "${namespace[@]}" "$0"
fi
ip link set lo up
QV_BUILD="$build" exec node "$root/bench/page/page_load.mjs"
