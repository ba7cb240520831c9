#!/usr/bin/env bash
# Runs the page tests (tests/page, node's test runner) against a build:
#   page-tests.sh BUILD_DIR [TEST_FILE...]      (files of tests/page; all *.test.mjs when none is named)
# They run in a network namespace of their own with only `lo`, so the page, Chromium and the programs can
# reach nothing but 127.0.0.1, and in a pid namespace of their own, so the desktop program's process scan
# finds only the games the tests start (another program on the machine named like a game would count);
# as root directly, otherwise in a user namespace (where the whole-system test, which needs real root for
# the daemon's TUN adapter, is skipped). Screenshots of the three views are kept in
# BUILD_DIR/page-screenshots.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
shift

if [[ -z ${QV_PAGE_NAMESPACE:-} ]]; then
  [[ -x /usr/bin/chromium ]] || { echo "page-tests: /usr/bin/chromium is missing; run scripts/setup.sh test" >&2; exit 1; }
  [[ -d $root/tests/page/node_modules/playwright-core ]] \
    || { echo "page-tests: playwright-core is missing; run scripts/setup.sh test" >&2; exit 1; }
  namespace=(unshare -n --pid --fork --kill-child --mount-proc)
  export QV_PAGE_REAL_ROOT=1
  [[ "$(id -u)" -eq 0 ]] || { namespace=(unshare -rn --pid --fork --kill-child --mount-proc); QV_PAGE_REAL_ROOT=0; }
  QV_PAGE_NAMESPACE=1 exec "${namespace[@]}" "$0" "$build" "$@"
fi

ip link set lo up
export QV_BUILD="$build"
export QV_SCREENSHOTS="$build/page-screenshots"
mkdir -p "$QV_SCREENSHOTS"
cd "$root/tests/page"
(($#)) || set -- ./*.test.mjs
exec node --test --test-concurrency=1 "$@"
