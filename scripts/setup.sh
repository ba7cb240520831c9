#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking need, then the
# cross-built Windows dependencies. Safe to run again: apt is skipped when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

packages=(
  # build
  cmake make g++ pkg-config libasio-dev nlohmann-json3-dev libfmt-dev libsodium-dev librust-blake3-dev
  python3 unicode-data
  # tests
  libgtest-dev libgmock-dev googletest b3sum iproute2 iputils-ping
  # the interface: its page in headless Chromium, its tray under wine on a virtual display
  chromium xvfb xauth
  # Windows cross build and its test runs
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake libtool
  # fuzzing
  clang libfuzzer-14-dev libclang-rt-14-dev
  # benchmarks
  libbenchmark-dev dnsperf dnsmasq unbound nftables
)

missing=()
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == "installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ "$(id -u)" -eq 0 ]] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# node and npm for the page tests' browser driver (a node that brings its own npm is kept as it is).
if ! command -v npm >/dev/null; then
  sudo_cmd=()
  [[ "$(id -u)" -eq 0 ]] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
# The driver itself, playwright-core at the version the lock file pins; the browser is Debian's chromium.
if [[ ! -d "$here/../tests/page/node_modules/playwright-core" ]]; then
  (cd "$here/../tests/page" && npm ci --no-audit --no-fund --ignore-scripts)
fi

if [[ -x "$here/setup-mingw-deps.sh" ]]; then
  "$here/setup-mingw-deps.sh"
fi
