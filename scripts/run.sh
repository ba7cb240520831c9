#!/usr/bin/env bash
# Starts the whole system on this machine with every outside address on loopback: a test relay pair,
# the daemon given its two endpoints and key (it needs root, for its tunnel adapter), a fake upstream
# DNS server for SmartDNS, and the desktop program with its probes, reference address and gateway on
# 127.0.0.1 and game discovery off. Prints the interface's address; Ctrl-C stops everything.
# The application window, the tray icon and the elevation prompt are Windows-only: on Linux the page
# opens with xdg-open when a display is there, and the tray takes signals (SIGUSR1 opens the page).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
port="${QV_RUN_PORT:-4545}"
dns_upstream_port="${QV_RUN_DNS_UPSTREAM_PORT:-15353}"

"$root/scripts/setup.sh"
build="$root/build/run"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON >/dev/null
wanted=(qv-relay qv-fake_dns qv-desktop_dev qv_test_daemon)
available="$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')"
targets=()
for target in "${wanted[@]}"; do
  grep -qx "$target" <<<"$available" && targets+=("$target")
done
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" --target "${targets[@]}"
program() { find "$build" -type f -name "$1" -perm -u+x | head -n 1; }

work="$(mktemp -d)"
pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all INT TERM EXIT

# The relay pair prints its two endpoints and its public key, one per line.
"$(program qv-relay)" 0 0 86400 >"$work/relay" &
pids+=("$!")
for _ in $(seq 100); do [[ $(wc -l <"$work/relay") -ge 3 ]] && break; sleep 0.05; done
mapfile -t relay <"$work/relay"
echo "run: relay pair ${relay[0]} ${relay[1]}"

"$(program qv-fake_dns)" --port "$dns_upstream_port" &
pids+=("$!")

pipe="$work/daemon/quorvantelis.sock"
daemon="$(program qv_test_daemon)"
if [[ -n $daemon ]]; then
  mkdir -p -m 0755 "$work/daemon"
  RELAY_SERVER_A="${relay[0]}" RELAY_SERVER_B="${relay[1]}" RELAY_PUBLIC_KEY="${relay[2]}" \
    "$daemon" --pipe "$pipe" --upstream "127.0.0.1:$dns_upstream_port" --system-dns "127.0.0.1:$dns_upstream_port" &
  pids+=("$!")
else
  echo "run: no daemon in this build yet; the interface runs without it"
fi

mkdir -p "$work/config"
XDG_CONFIG_HOME="$work/config" QV_PROBE_HOST=127.0.0.1 RELAY_SERVER="${relay[0]}" QV_ENABLE_DNS_DISCOVERY=0 \
  "$(program qv-desktop_dev)" --port "$port" --pipe "$pipe" --reference 127.0.0.1 --gateway 127.0.0.1 \
  --no-daemon-start &
pids+=("$!")

echo "run: Quorvantelis is at http://127.0.0.1:$port/ (Ctrl-C stops everything)"
wait -n "${pids[@]}" || true
