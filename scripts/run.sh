#!/usr/bin/env bash
# Installs what building and running need (scripts/setup.sh run), builds, and starts the whole system on
# this machine with every outside address on loopback: a test relay pair, a fake upstream DNS server, the
# daemon's test build given the relays' endpoints and key and the fake upstream, and the desktop program with its probes, reference address and
# gateway on 127.0.0.1 and game discovery off. Prints the interface's address; Ctrl-C stops everything.
# The daemon needs root for its tunnel adapter, host routes and DNS forwarder on 127.0.0.1:53; without
# root it still answers the interface but reports is_root false and changes nothing.
# The application window, the tray icon and the elevation prompt are Windows-only: on Linux the page
# opens with xdg-open when a display is there, and the tray takes signals (SIGUSR1 opens the page).
#   QV_RUN_PORT (4545), QV_RUN_DNS_UPSTREAM_PORT (15353), QV_JOBS (build jobs, all cores by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
port="${QV_RUN_PORT:-4545}"
dns_upstream_port="${QV_RUN_DNS_UPSTREAM_PORT:-15353}"

"$root/scripts/setup.sh" run
build="$root/build/run"
echo "run: building the programs in $build (optimised)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" \
  --target qv-relay qv-fake_dns qv_test_daemon qv-desktop_dev quorvantelis-daemon

work="$(mktemp -d)"
desktop_pid=""
daemon_pid=""
helper_pids=()
# The desktop first ("Sair"), then the daemon, which puts DNS and the routes back, then the test peers.
stop_all() {
  trap - INT TERM EXIT
  echo "run: stopping"
  [[ -n $desktop_pid ]] && { kill -TERM "$desktop_pid" 2>/dev/null || true; wait "$desktop_pid" 2>/dev/null || true; }
  [[ -n $daemon_pid ]] && { kill -INT "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; }
  for pid in "${helper_pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${helper_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all INT TERM EXIT

# Waits up to 20 s for a condition, giving up early when the program it waits for has ended.
wait_for() {
  local pid="$1" what="$2"
  shift 2
  for _ in $(seq 400); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "run: $what ended early" >&2; return 1; }
    sleep 0.05
  done
  echo "run: $what did not come up" >&2
  return 1
}

# The relay pair prints "relay A <ip:port>", "relay B <ip:port>" and "key <hex>".
echo "run: starting the test relay pair on 127.0.0.1"
"$build/tools/qv-relay" 0 0 86400 >"$work/relay" &
helper_pids+=("$!")
wait_for "$!" "the relay pair" grep -q '^key ' "$work/relay"
relay_a="$(sed -n 's/^relay A //p' "$work/relay")"
relay_b="$(sed -n 's/^relay B //p' "$work/relay")"
relay_key="$(sed -n 's/^key //p' "$work/relay")"
echo "run: relay pair on $relay_a and $relay_b"

echo "run: starting the fake upstream DNS server on 127.0.0.1:$dns_upstream_port"
"$build/tools/qv-fake_dns" --port "$dns_upstream_port" &
helper_pids+=("$!")

if [[ "$(id -u)" -ne 0 ]]; then
  echo "run: not root: the daemon starts without its tunnel adapter, host routes and DNS forwarder"
  echo "run: (is_root false); run 'sudo scripts/run.sh' for the whole system"
fi
pipe="$work/daemon/quorvantelis.sock"
mkdir -m 0755 "$work/daemon"
echo "run: starting the daemon's test build"
RELAY_SERVER_A="$relay_a" RELAY_SERVER_B="$relay_b" RELAY_PUBLIC_KEY="$relay_key" \
  "$build/tests/daemon/qv_test_daemon" --pipe "$pipe" --upstream "127.0.0.1:$dns_upstream_port" \
  --system-dns "127.0.0.1:$dns_upstream_port" &
daemon_pid="$!"
wait_for "$daemon_pid" "the daemon" test -S "$pipe"
echo "run: the daemon's pipe is $pipe"

mkdir "$work/config"
echo "run: starting the desktop program's test build on port $port"
XDG_CONFIG_HOME="$work/config" QV_PROBE_HOST=127.0.0.1 QV_ENABLE_DNS_DISCOVERY=0 \
  "$build/tools/qv-desktop_dev" --port "$port" --pipe "$pipe" --reference 127.0.0.1 --gateway 127.0.0.1 \
  --no-daemon-start &
desktop_pid="$!"
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_for "$desktop_pid" "the desktop program" answers

echo "run: Quorvantelis is at http://127.0.0.1:$port/ (Ctrl-C stops everything)"
# Until Ctrl-C, or until one of the programs ends.
wait -n "$desktop_pid" "$daemon_pid" "${helper_pids[@]}" || true
