#!/usr/bin/env bash
# Compares the SmartDNS forwarder, at 1 and 4 threads, with dnsmasq and with unbound at 1 and 4 threads,
# all forwarding to fake upstreams on 127.0.0.1, and prints one table and the ratios against the goals:
#   cache-hit queries/s at saturation and the server CPU time per hit, hit p50/p99 at 10,000 queries/s,
#   miss latency, the upstream queries that one hot stale name causes in 2 s, and resident memory after
#   100,000 and after 1,000,000 distinct names.
# The hit measurements alternate between the servers in rounds (the median round is reported), so a busy
# machine slows all of them alike. Everything stays on loopback and unprivileged ports; a run takes a few
# minutes.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/dns-release}
ROUNDS=${ROUNDS:-3}
SATURATION_SECONDS=3
FIXED_RATE=10000
FIXED_SECONDS=3
MISS_QUERIES=200
HIT_UPSTREAM_DELAY_MS=20
STALE_UPSTREAM_DELAY_MS=50
STALE_RATE=2000
STALE_SECONDS=2
MEMORY_STEPS=(100000 1000000)
# Misses in flight while filling: below every server's limit on concurrent forwards.
FILL_OUTSTANDING=48
# Client sockets of the load generator: a PC's resolver uses a new source port for each query, so many
# sockets are closer to it than a few (and let servers with one socket per thread spread the load).
CLIENT_SOCKETS=32

SERVERS=(qv1 qv4 dnsmasq unbound1 unbound4)
declare -A TITLE=([qv1]="quorvantelis-1" [qv4]="quorvantelis-4" [dnsmasq]="dnsmasq" [unbound1]="unbound-1"
  [unbound4]="unbound-4")
declare -A THREADS=([qv1]=1 [qv4]=4 [dnsmasq]=1 [unbound1]=1 [unbound4]=4)
declare -A INDEX=([qv1]=0 [qv4]=1 [dnsmasq]=2 [unbound1]=3 [unbound4]=4)
BASE_PORT=${BASE_PORT:-25400}

for tool in dnsperf dnsmasq unbound; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done

# Run alone, it installs what it needs first (with scripts/bench.sh, that is done already).
"$ROOT/scripts/setup.sh" bench
cmake --preset release -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "${QV_JOBS:-4}" --target qv-fake_dns qv-smartdns_bench >/dev/null

WORK=$(mktemp -d)
# Every process started, also by the background runs below, is listed here for the clean-up.
cleanup() {
  [[ -f "$WORK/pids" ]] && while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$WORK/pids"
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
started() {  # pid: sets STARTED
  STARTED=$1
  echo "$1" >>"$WORK/pids"
}

# Names under example.com: unbound answers names under .test itself (a special-use domain).
for i in $(seq 1 1000); do echo "hit-$i.bench.example.com A"; done >"$WORK/hit.txt"
for i in $(seq 1 "$MISS_QUERIES"); do echo "miss-$i.bench.example.com A"; done >"$WORK/miss.txt"
echo "stale.bench.example.com A" >"$WORK/stale.txt"
awk -v n="${MEMORY_STEPS[-1]}" 'BEGIN { for (i = 1; i <= n; i++) print "m" i ".bench.example.com A" }' >"$WORK/names.txt"

perf() {  # port dnsperf-arguments...
  local port=$1
  shift
  dnsperf -s 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

answers() {  # port name
  echo "$2 A" | perf "$1" -n 1 -t 1 | grep -q "Queries completed: *1 "
}

wait_until_answering() {  # port [name]
  for _ in $(seq 1 100); do
    answers "$1" "${2:-ready.bench.example.com}" && return 0
    sleep 0.1
  done
  echo "compare.sh: nothing answers on port $1" >&2
  exit 1
}

start_upstream() {  # port delay-ms ttl output-file; sets STARTED
  "$BUILD/tools/qv-fake_dns" --port "$1" --delay-ms "$2" --ttl "$3" >"$4" &
  started $!
}

# Starts one server on `port` forwarding to 127.0.0.1:`upstream`; sets STARTED to its process id.
start_server() {  # server port upstream
  local server=$1 port=$2 upstream=$3
  case $server in
    qv*)
      QUORVANTELIS_LOG=error "$BUILD/tools/qv-smartdns_bench" --port "$port" --upstream "127.0.0.1:$upstream" \
        --threads "${THREADS[$server]}" >/dev/null &
      ;;
    dnsmasq)
      dnsmasq --keep-in-foreground --conf-file=/dev/null --port="$port" --listen-address=127.0.0.1 \
        --bind-interfaces --no-resolv --no-hosts --server="127.0.0.1#$upstream" --cache-size=10000 \
        --dns-forward-max=1000 --pid-file= --user=root --log-facility=/dev/null >/dev/null 2>&1 &
      ;;
    unbound*)
      local conf="$WORK/unbound-$port.conf" reuse=no
      [[ ${THREADS[$server]} -gt 1 ]] && reuse=yes
      cat >"$conf" <<CONF
server:
  interface: 127.0.0.1
  port: $port
  num-threads: ${THREADS[$server]}
  so-reuseport: $reuse
  do-ip6: no
  do-tcp: no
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
  forward-addr: 127.0.0.1@$upstream
CONF
      unbound -d -c "$conf" >/dev/null 2>&1 &
      ;;
  esac
  started $!
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_mib() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
percentile() {  # p < sorted values
  awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } i = int(NR * p / 100); if (i < 1) i = 1; print v[i] }'
}
declare -A RESULT QPS CPU P50 P99 PID PORT

# --- hits and misses: every server beside the others, one upstream that answers after 20 ms ---------------
HIT_UPSTREAM=$((BASE_PORT + 100))
start_upstream "$HIT_UPSTREAM" "$HIT_UPSTREAM_DELAY_MS" 3600 /dev/null
HIT_FAKE=$STARTED
for server in "${SERVERS[@]}"; do
  PORT[$server]=$((BASE_PORT + INDEX[$server]))
  start_server "$server" "${PORT[$server]}" "$HIT_UPSTREAM"
  PID[$server]=$STARTED
done
for server in "${SERVERS[@]}"; do
  wait_until_answering "${PORT[$server]}"
  perf "${PORT[$server]}" -d "$WORK/hit.txt" -n 1 -q "$FILL_OUTSTANDING" >/dev/null  # fill the cache
done

TICK=$(getconf CLK_TCK)
for round in $(seq 1 "$ROUNDS"); do
  for server in "${SERVERS[@]}"; do
    before=$(cpu_ticks "${PID[$server]}")
    out=$(perf "${PORT[$server]}" -d "$WORK/hit.txt" -l "$SATURATION_SECONDS" -T 4 -c "$CLIENT_SOCKETS" -q 200)
    after=$(cpu_ticks "${PID[$server]}")
    done_queries=$(awk '/Queries completed/ { print $3 }' <<<"$out")
    QPS[$server]+="$(awk '/Queries per second/ { printf "%.0f", $4 }' <<<"$out") "
    CPU[$server]+="$(awk -v t=$((after - before)) -v n="$done_queries" -v hz="$TICK" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }') "
  done
  for server in "${SERVERS[@]}"; do
    perf "${PORT[$server]}" -v -d "$WORK/hit.txt" -l "$FIXED_SECONDS" -Q "$FIXED_RATE" -c "$CLIENT_SOCKETS" |
      awk '/^> NOERROR/ { print $NF * 1e6 }' | sort -g >"$WORK/latency"
    P50[$server]+="$(percentile 50 <"$WORK/latency") "
    P99[$server]+="$(percentile 99 <"$WORK/latency") "
  done
done
for server in "${SERVERS[@]}"; do
  RESULT[$server,qps]=$(tr ' ' '\n' <<<"${QPS[$server]}" | grep . | median)
  RESULT[$server,cpu]=$(tr ' ' '\n' <<<"${CPU[$server]}" | grep . | median)
  RESULT[$server,p50]=$(tr ' ' '\n' <<<"${P50[$server]}" | grep . | median | awk '{ printf "%.0f", $1 }')
  RESULT[$server,p99]=$(tr ' ' '\n' <<<"${P99[$server]}" | grep . | median | awk '{ printf "%.0f", $1 }')
  RESULT[$server,miss]=$(perf "${PORT[$server]}" -v -d "$WORK/miss.txt" -n 1 -Q 100 |
    awk '/^> NOERROR/ { print $NF * 1e3 }' | sort -g | percentile 50 | awk '{ printf "%.1f", $1 }')
  kill "${PID[$server]}"
done
kill "$HIT_FAKE"

# --- one hot stale name: each server with an upstream of its own that answers after 50 ms with TTL 1 -----
# The name is asked once, left to go stale (past every server's smallest cache time), then asked 2,000
# times a second for 2 s; the upstream counts what reached it. The servers run side by side.
stale_run() {  # server
  local server=$1 port=$((BASE_PORT + 200 + INDEX[$1])) upstream=$((BASE_PORT + 300 + INDEX[$1]))
  local fake pid
  start_upstream "$upstream" "$STALE_UPSTREAM_DELAY_MS" 1 "$WORK/stale-$server.count"
  fake=$STARTED
  start_server "$server" "$port" "$upstream"
  pid=$STARTED
  wait_until_answering "$port" stale.bench.example.com  # the first query: one upstream query
  sleep 6
  perf "$port" -d "$WORK/stale.txt" -l "$STALE_SECONDS" -Q "$STALE_RATE" >/dev/null
  kill "$pid" "$fake"
  wait "$fake" 2>/dev/null || true
  awk '/^queries:/ { print $2 - 1 }' "$WORK/stale-$server.count" >"$WORK/stale-$server.result"
}
for server in "${SERVERS[@]}"; do stale_run "$server" & done
wait_stale() { for server in "${SERVERS[@]}"; do while [[ ! -s "$WORK/stale-$server.result" ]]; do sleep 0.2; done; done; }
wait_stale
for server in "${SERVERS[@]}"; do RESULT[$server,stale]=$(cat "$WORK/stale-$server.result"); done

# --- memory: each server filled with distinct names from an upstream that answers at once -----------------
for server in "${SERVERS[@]}"; do
  port=$((BASE_PORT + 400 + INDEX[$server]))
  upstream=$((BASE_PORT + 500 + INDEX[$server]))
  start_upstream "$upstream" 0 3600 /dev/null
  fake=$STARTED
  start_server "$server" "$port" "$upstream"
  pid=$STARTED
  wait_until_answering "$port"
  filled=0
  for step in "${MEMORY_STEPS[@]}"; do
    sed -n "$((filled + 1)),${step}p" "$WORK/names.txt" >"$WORK/fill.txt"
    perf "$port" -d "$WORK/fill.txt" -n 1 -q "$FILL_OUTSTANDING" -t 2 >/dev/null
    filled=$step
    RESULT[$server,rss$step]=$(rss_mib "$pid")
  done
  kill "$pid" "$fake"
done

printf '\n%-44s' ""
for server in "${SERVERS[@]}"; do printf ' %15s' "${TITLE[$server]}"; done
printf '\n'
row() {  # label key
  printf '%-44s' "$1"
  for server in "${SERVERS[@]}"; do printf ' %15s' "${RESULT[$server,$2]}"; done
  printf '\n'
}
row "cache-hit queries/s at saturation" qps
row "server CPU per cache hit (us)" cpu
row "hit p50 (us) at $FIXED_RATE queries/s" p50
row "hit p99 (us) at $FIXED_RATE queries/s" p99
row "miss p50 (ms), upstream ${HIT_UPSTREAM_DELAY_MS} ms" miss
row "upstream queries, hot stale name, ${STALE_SECONDS} s" stale
for step in "${MEMORY_STEPS[@]}"; do row "resident memory (MiB) after $step names" "rss$step"; done
echo "(hits: median of $ROUNDS alternating rounds; dnsperf -T 4 -c $CLIENT_SOCKETS -q 200 for saturation)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v g="$2" -v d="$3" 'BEGIN { print ((d == "min" && r >= g) || (d == "max" && r <= g)) ? "met" : "MISSED" }'; }
printf '\nratios against the goals\n'
r=$(ratio "${RESULT[qv4,qps]}" "${RESULT[qv1,qps]}")
printf '  %-62s %6s  (goal >= 1.0: %s)\n' "hits/s at 4 threads / at 1 thread" "$r" "$(verdict "$r" 1.0 min)"
r=$(ratio "${RESULT[qv4,qps]}" "${RESULT[unbound1,qps]}")
printf '  %-62s %6s  (goal >= 1.0: %s)\n' "hits/s at 4 threads / unbound at 1 thread" "$r" "$(verdict "$r" 1.0 min)"
for server in qv1 qv4; do
  # The stale entry is refreshed once in the 2 s: its answer is cached for at least 5 s.
  r=${RESULT[$server,stale]}
  printf '  %-62s %6s  (goal <= 1: %s)\n' "upstream queries per refresh, hot stale name, ${TITLE[$server]}" "$r" \
    "$(verdict "$r" 1 max)"
done
for server in qv1 qv4; do
  r=$(ratio "${RESULT[$server,rss${MEMORY_STEPS[1]}]}" "${RESULT[$server,rss${MEMORY_STEPS[0]}]}")
  printf '  %-62s %6s  (goal <= 1.1: %s)\n' "memory after ${MEMORY_STEPS[1]} / after ${MEMORY_STEPS[0]} names, ${TITLE[$server]}" \
    "$r" "$(verdict "$r" 1.1 max)"
done
