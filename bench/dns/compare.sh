#!/usr/bin/env bash
# Compares the SmartDNS forwarder with dnsmasq and unbound (one thread each), all three forwarding to the
# same fake upstream on 127.0.0.1 that answers after 20 ms, and prints one table:
#   cache-hit queries/s at saturation and the server CPU time per hit, hit p50/p99 at a fixed rate, miss
#   latency, resident memory after 100,000 unique names.
# The three servers run side by side and the hit measurements alternate between them in rounds (the median
# round is reported), so a busy machine slows all three alike. Everything stays on loopback and
# unprivileged ports; a run takes about two minutes.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/dns-release}
UPSTREAM_PORT=${UPSTREAM_PORT:-25353}
UPSTREAM_DELAY_MS=20
ROUNDS=3
SATURATION_SECONDS=3
FIXED_RATE=10000
FIXED_SECONDS=3
MISS_QUERIES=200
MEMORY_NAMES=100000
SERVERS=(quorvantelis dnsmasq unbound)
declare -A PORT=([quorvantelis]=25400 [dnsmasq]=25401 [unbound]=25402)

for tool in dnsperf dnsmasq unbound; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done

cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j8 --target qv-fake_dns qv-smartdns_bench >/dev/null

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Names under example.com: unbound answers names under .test itself (a special-use domain).
for i in $(seq 1 1000); do echo "hit-$i.bench.example.com A"; done >"$WORK/hit.txt"
for i in $(seq 1 "$MISS_QUERIES"); do echo "miss-$i.bench.example.com A"; done >"$WORK/miss.txt"
for i in $(seq 1 "$MEMORY_NAMES"); do echo "m$i.bench.example.com A"; done >"$WORK/memory.txt"

perf() {  # server dnsperf-arguments...
  local port=${PORT[$1]}
  shift
  dnsperf -s 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

wait_until_answering() {  # server
  for _ in $(seq 1 50); do
    if echo "ready.bench.example.com A" | perf "$1" -n 1 -t 1 | grep -q "Queries completed: *1 "; then return 0; fi
    sleep 0.1
  done
  echo "compare.sh: $1 does not answer on port ${PORT[$1]}" >&2
  exit 1
}

"$BUILD/tools/qv-fake_dns" --port "$UPSTREAM_PORT" --delay-ms "$UPSTREAM_DELAY_MS" >/dev/null &
PIDS+=($!)

cat >"$WORK/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: ${PORT[unbound]}
  num-threads: 1
  do-ip6: no
  do-tcp: no
  so-reuseport: no
  username: ""
  chroot: ""
  directory: "$WORK"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  module-config: "iterator"
  qname-minimisation: no
  num-queries-per-thread: 1024
  outgoing-range: 2048
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$UPSTREAM_PORT
CONF

declare -A PID
QUORVANTELIS_LOG=error "$BUILD/tools/qv-smartdns_bench" --port "${PORT[quorvantelis]}" \
  --upstream "127.0.0.1:$UPSTREAM_PORT" --threads 1 >/dev/null &
PID[quorvantelis]=$!
dnsmasq --keep-in-foreground --conf-file=/dev/null --port="${PORT[dnsmasq]}" --listen-address=127.0.0.1 \
  --bind-interfaces --no-resolv --no-hosts --server="127.0.0.1#$UPSTREAM_PORT" --cache-size=10000 \
  --dns-forward-max=1000 --pid-file= --user=root --log-facility=/dev/null &
PID[dnsmasq]=$!
unbound -d -c "$WORK/unbound.conf" 2>/dev/null &
PID[unbound]=$!
PIDS+=("${PID[@]}")

for server in "${SERVERS[@]}"; do
  wait_until_answering "$server"
  perf "$server" -d "$WORK/hit.txt" -n 1 -q 200 >/dev/null  # fill the cache
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
percentile() {  # p < sorted values
  awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } i = int(NR * p / 100); if (i < 1) i = 1; print v[i] }'
}

declare -A QPS CPU P50 P99
TICK=$(getconf CLK_TCK)
for round in $(seq 1 "$ROUNDS"); do
  for server in "${SERVERS[@]}"; do
    before=$(cpu_ticks "${PID[$server]}")
    out=$(perf "$server" -d "$WORK/hit.txt" -l "$SATURATION_SECONDS" -T 4 -c 8 -q 200)
    after=$(cpu_ticks "${PID[$server]}")
    qps=$(awk '/Queries per second/ { printf "%.0f", $4 }' <<<"$out")
    done_queries=$(awk '/Queries completed/ { print $3 }' <<<"$out")
    QPS[$server]+="$qps "
    CPU[$server]+="$(awk -v t=$((after - before)) -v n="$done_queries" -v hz="$TICK" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }') "
  done
  for server in "${SERVERS[@]}"; do
    perf "$server" -v -d "$WORK/hit.txt" -l "$FIXED_SECONDS" -Q "$FIXED_RATE" |
      awk '/^> NOERROR/ { print $NF * 1e6 }' | sort -g >"$WORK/latency"
    P50[$server]+="$(percentile 50 <"$WORK/latency") "
    P99[$server]+="$(percentile 99 <"$WORK/latency") "
  done
done

declare -A RESULT
for server in "${SERVERS[@]}"; do
  RESULT[$server,qps]=$(tr ' ' '\n' <<<"${QPS[$server]}" | grep . | median)
  RESULT[$server,cpu]=$(tr ' ' '\n' <<<"${CPU[$server]}" | grep . | median)
  RESULT[$server,p50]=$(tr ' ' '\n' <<<"${P50[$server]}" | grep . | median | awk '{ printf "%.0f", $1 }')
  RESULT[$server,p99]=$(tr ' ' '\n' <<<"${P99[$server]}" | grep . | median | awk '{ printf "%.0f", $1 }')
  RESULT[$server,miss]=$(perf "$server" -v -d "$WORK/miss.txt" -n 1 -Q 100 |
    awk '/^> NOERROR/ { print $NF * 1e3 }' | sort -g | percentile 50 | awk '{ printf "%.1f", $1 }')
  perf "$server" -d "$WORK/memory.txt" -n 1 -q 500 -t 2 >/dev/null
  RESULT[$server,rss]=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/${PID[$server]}/status")
done

printf '\n%-46s %14s %14s %14s\n' "" "${SERVERS[@]}"
row() {  # label key
  printf '%-46s %14s %14s %14s\n' "$1" "${RESULT[quorvantelis,$2]}" "${RESULT[dnsmasq,$2]}" "${RESULT[unbound,$2]}"
}
row "cache-hit queries/s at saturation" qps
row "server CPU per cache hit (us)" cpu
row "hit p50 (us) at $FIXED_RATE queries/s" p50
row "hit p99 (us) at $FIXED_RATE queries/s" p99
row "miss p50 (ms), upstream ${UPSTREAM_DELAY_MS} ms" miss
row "resident memory (MiB) after $MEMORY_NAMES names" rss
echo "(median of $ROUNDS alternating rounds; dnsperf -T 4 -c 8 -q 200 for saturation)"
