#!/usr/bin/env bash
# Installs what one of the project's commands needs, and nothing more:
#   setup.sh run     the build toolchain and what the running system and the README's examples use
#   setup.sh test    that, and what the tests use: the page in headless Chromium with its driver
#                    (npm ci), the Windows cross build with its cross-built libraries and wine, fuzzing
#   setup.sh bench   that of run, and the benchmarks' library, the page driver and the peers they
#                    compare with (dnsperf, dnsmasq, unbound, nftables), whose services are kept from
#                    starting while they install and are left stopped
# Each step says what it does before it does it. Safe to run again: packages that are present are not
# asked for, so with everything installed nothing reaches a registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mode="${1:-}"

run_packages=(
  # build
  cmake make g++ pkg-config libasio-dev nlohmann-json3-dev libfmt-dev libsodium-dev librust-blake3-dev
  python3 unicode-data
  # the test builds of the daemon and the desktop that the run command starts
  libgtest-dev libgmock-dev googletest
  # what the running system starts (ip, ping) and the README's daemon example (socat)
  iproute2 iputils-ping socat
)
page_packages=(chromium)
test_packages=(
  b3sum
  # the tray under wine on a virtual display
  xvfb xauth
  # Windows cross build and its test runs
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake libtool
  # fuzzing
  clang libfuzzer-14-dev libclang-rt-14-dev
)
bench_packages=(libbenchmark-dev)
# Programs the benchmarks start themselves; installing a DNS server normally also starts it on port 53,
# where SmartDNS must listen.
bench_peers=(dnsperf dnsmasq unbound nftables)
bench_services=(dnsmasq unbound)

as_root=()
[[ "$(id -u)" -eq 0 ]] || as_root=(sudo)

say() { echo "setup: $*"; }

missing_of() {
  local package status
  for package in "$@"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
    [[ "$status" == "installed" ]] || echo "$package"
  done
}

lists_updated=0
# Installs those of the packages that are missing; `what` says what they are for.
install_packages() {
  local what="$1"
  shift
  local missing
  mapfile -t missing < <(missing_of "$@")
  if ((${#missing[@]} == 0)); then
    say "$what: installed already"
    return 0
  fi
  if ((lists_updated == 0)); then
    say "updating the package lists (apt-get update)"
    "${as_root[@]}" apt-get update -qq
    lists_updated=1
  fi
  say "$what: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The page driver: node and npm (a node that brings its own npm is kept as it is), and playwright-core at
# the version the lock file pins; the browser is Debian's chromium.
install_page_driver() {
  install_packages "the page's browser" "${page_packages[@]}"
  if command -v npm >/dev/null; then
    say "node and npm: installed already"
  else
    install_packages "node and npm" nodejs npm
  fi
  if [[ -d "$here/../tests/page/node_modules/playwright-core" ]]; then
    say "the page driver (playwright-core): installed already"
  else
    say "the page driver: npm ci in tests/page (playwright-core, from the npm registry)"
    (cd "$here/../tests/page" && npm ci --no-audit --no-fund --ignore-scripts)
  fi
}

# The benchmark peers, with a policy that forbids every service start while they install (Debian's
# invoke-rc.d and deb-systemd-invoke both ask /usr/sbin/policy-rc.d; 101 means "not allowed"). A policy
# the machine has already is used as it is and left in place.
install_bench_peers() {
  local missing
  mapfile -t missing < <(missing_of "${bench_peers[@]}")
  if ((${#missing[@]} == 0)); then
    say "the benchmarks' peers: installed already"
    return 0
  fi
  local policy=/usr/sbin/policy-rc.d
  local own_policy=0
  if [[ ! -e $policy ]]; then
    say "keeping services from starting while the benchmarks' peers install ($policy, exit 101)"
    printf '#!/bin/sh\n# Written by the Quorvantelis benchmark setup for the length of one install.\nexit 101\n' \
      | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 0755 "$policy"
    own_policy=1
    trap '"${as_root[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  install_packages "the benchmarks' peers" "${missing[@]}"
  if ((own_policy)); then
    say "removing $policy again"
    "${as_root[@]}" rm -f "$policy"
    trap - EXIT
  fi
  # Installed only as programs for the benchmarks to start: their services stay off at boot too.
  local service
  for service in "${bench_services[@]}"; do
    printf '%s\n' "${missing[@]}" | grep -qx "$service" || continue
    if [[ -d /run/systemd/system ]]; then
      say "leaving the $service service stopped and off at boot (systemctl disable)"
      "${as_root[@]}" systemctl disable --now --quiet "$service.service" || true
    elif command -v update-rc.d >/dev/null && [[ -e /etc/init.d/$service ]]; then
      say "leaving the $service service stopped and off at boot (update-rc.d disable)"
      "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
}

case "$mode" in
  run)
    install_packages "build toolchain and run-time packages" "${run_packages[@]}"
    ;;
  test)
    install_packages "build toolchain and run-time packages" "${run_packages[@]}"
    install_packages "test, Windows cross-build and fuzzing tools" "${test_packages[@]}"
    install_page_driver
    say "the Windows build's libraries (libsodium, GoogleTest), cross-built once into a cache"
    "$here/setup-mingw-deps.sh"
    ;;
  bench)
    install_packages "build toolchain and run-time packages" "${run_packages[@]}"
    install_packages "the benchmark library" "${bench_packages[@]}"
    install_page_driver
    install_bench_peers
    ;;
  *)
    echo "usage: setup.sh run|test|bench" >&2
    exit 2
    ;;
esac
