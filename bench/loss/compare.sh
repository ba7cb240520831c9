#!/usr/bin/env bash
# What the tunnel delivers when its paths lose packets: every redundancy mode under random loss on both
# relay routes (0 to 10 % per route and direction), bursts on one route and unequal delay, against plain
# UDP behind the same nftables loss, at 60 and 250 game datagrams/s. Each case runs as root in a network
# namespace of its own with only lo, several at once; the run takes about five minutes and prints the
# tables and the ratios against the goals. Without root it says why it measured nothing.
# Options go to the program: --seconds=N per case, --parallel=K cases at once, --only=TEXT.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}

# Run alone, it installs what it needs first (with scripts/bench.sh, that is done already).
"$ROOT/scripts/setup.sh" bench
cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "${QV_JOBS:-4}" --target loss_bench >/dev/null
"$BUILD/bench/loss_bench" "$@"
