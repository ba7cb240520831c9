#!/usr/bin/env bash
# Installs what is needed, builds the programs and starts them. The player-facing programs come in later
# work; today this starts the loopback relay pair, the peer that the tunnel client speaks to.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)"
if [[ -x build/run/tools/qv-relay ]]; then
  exec build/run/tools/qv-relay "$@"
fi
echo "run: nothing to start yet"
