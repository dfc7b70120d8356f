#!/usr/bin/env bash
# Load on the management pages, with wrk, against `relay-config serve` of a
# small generated configuration on 127.0.0.1, then attacks on it.
#
#   bench/http_load.sh [RELAY_CONFIG [REFERENCE_RELAY_CONFIG]]
#
# RELAY_CONFIG defaults to build-release/tools/relay-config (a Release build
# of this tree).  A REFERENCE_RELAY_CONFIG, such as one built from an older
# tree, is measured the same way afterwards, as a reference point.  For each
# binary, in one run of one server:
#   1. requests/s of "/" (a static page) and of "/status", alternately,
#      ROUNDS times DURATION seconds each, CONNECTIONS keep-alive
#      connections on two wrk threads; the status/static ratio of each round
#      and their median;
#   2. latency of "/status" (p50, p99) on 4 connections while SLOW clients
#      send their request header one byte per second (reconnecting when the
#      server closes them), then how long the server takes to exit on
#      SIGTERM while they go on (killed after 10 s).
# Then, unless ATTACKS=0, each on a server of its own (bench/http_attack.py):
#   3. 130 clients whose chunked body has a 30,000-byte chunk line, for
#      10 s: the server's CPU seconds, and "/status" of a good client;
#   4. 200 clients that ask for "/status" of a 150,000-target configuration
#      and never read: the server's RSS before, at its peak and after;
#   5. 1,024 "/status" requests at once on a 50,000-target configuration:
#      how long "/" takes, sent at once and 0.5 s later; how long until
#      every document was read;
#   6. 1,100 slow clients that reconnect as soon as they are closed: how
#      many of 99 fresh "/status" requests fail, wrk's errors meanwhile, how
#      many connections a second the clients make, the server's CPU seconds.
# Needs wrk and python3 (scripts/install-deps.sh --all).  The machine is
# shared, so compare the figures within one run rather than across runs,
# and note the load average, which the script prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$root/build-release/tools/relay-config}
reference=${2:-}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
CONNECTIONS=${CONNECTIONS:-10}
SLOW=${SLOW:-200}
ATTACKS=${ATTACKS:-1}

command -v wrk >/dev/null || { echo "http_load: wrk is missing" >&2; exit 2; }
if [[ "$ATTACKS" != 0 ]]; then
  command -v python3 >/dev/null ||
    { echo "http_load: python3 is missing" >&2; exit 2; }
fi
# The attacks open some 2,300 connections; the server needs one file each.
ulimit -n 8192 2>/dev/null || ulimit -n 4096
for b in "$binary" ${reference:+"$reference"}; do
  [[ -x "$b" ]] || { echo "http_load: no binary at $b" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=""
slow_pid=""
cleanup() {
  [[ -n "$slow_pid" ]] && kill "$slow_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill -9 "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/config.yaml" <<'EOF'
host_name: bench
max_hops_for_thru_connection: 3
relay_ports:
  main: 127.0.0.1:0
tcp_targets:
  db: 10.0.0.5:5432
  web: 10.0.0.8:80
udp_targets:
  media: {target: 10.0.0.7:5004, timeout: 30s}
thru_targets:
  - {local_target: "room[0-9]+", type: tcp, remote_target: lobby}
management_interfaces:
  - 127.0.0.1:0
EOF

# A configuration of TARGETS TCP targets, written to FILE.
large_config() {
  {
    echo "host_name: bench"
    echo "relay_ports: {main: 127.0.0.1:0}"
    echo "management_interfaces: [127.0.0.1:0]"
    echo "tcp_targets:"
    awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
      printf "  t%d: 10.%d.%d.%d:80\n", i, int(i / 65536), int(i / 256) % 256, i % 256 }'
  } >"$2"
}

# Starts `relay-config serve` of CONFIG (the small one by default) and sets
# $server_pid and $url.
start_server() {
  rm -f "$work/out"
  "$1" serve "${2:-$work/config.yaml}" >"$work/out" 2>"$work/err" &
  server_pid=$!
  url=""
  for _ in $(seq 300); do
    url=$(head -n1 "$work/out" 2>/dev/null | sed 's|/$||' || true)
    [[ -n "$url" ]] && return 0
    sleep 0.1
  done
  echo "http_load: $1 serve did not start:" >&2
  cat "$work/err" >&2
  exit 1
}

# SIGTERM, then SIGKILL after 10 s; reports how long the exit took.
stop_server() {
  local start
  start=$(date +%s%N)
  kill -TERM "$server_pid"
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    echo "  server ignored SIGTERM for 10 s; killed"
    kill -9 "$server_pid"
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  echo "  exit after SIGTERM, the slow clients still there:" \
    "$((($(date +%s%N) - start) / 1000000)) ms"
}

# Requests/s of `path` over $DURATION seconds.
throughput() {
  wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" "$url$1" |
    awk '/^Requests\/sec:/ {print $2}'
}

# COUNT connections to PORT that send a request header one byte a second
# and never finish it; a connection the server closes is opened again.
trickle() {
  local port=$1 count=$2 i fd
  local -a fds
  trap '' PIPE
  open_slow() {
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 0
    printf 'GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' >&"$fd" || true
    fds[$1]=$fd
  }
  for ((i = 0; i < count; i++)); do open_slow "$i"; done
  while true; do
    for ((i = 0; i < count; i++)); do
      if ! { printf 'a' >&"${fds[$i]}"; } 2>/dev/null; then
        exec {fds[$i]}>&- 2>/dev/null || true
        open_slow "$i"
      fi
    done
    sleep 1
  done
}

# Runs attack MODE of bench/http_attack.py on the server.
attack() {
  python3 "$root/bench/http_attack.py" "$1" "${url##*:}" "$server_pid" "$url"
}

measure() {
  echo "== $1 (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  start_server "$1"
  wrk -t2 -c"$CONNECTIONS" -d2s "$url/status" >/dev/null  # warm-up
  local ratios=()
  for ((round = 1; round <= ROUNDS; round++)); do
    static=$(throughput /)
    status=$(throughput /status)
    ratios+=("$(awk -v a="$static" -v b="$status" 'BEGIN { printf "%.2f", b / a }')")
    awk -v r="$round" -v a="$static" -v b="$status" 'BEGIN {
      printf "  round %d: \"/\" %.0f requests/s, \"/status\" %.0f requests/s, ratio %.2f\n",
             r, a, b, b / a }'
  done
  printf '%s\n' "${ratios[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
           printf "  ratio: median %.2f, %.2f-%.2f\n", m, v[1], v[NR] }'
  local port=${url##*:}
  trickle "$port" "$SLOW" &
  slow_pid=$!
  sleep 3  # all slow clients connected and trickling
  echo "  \"/status\" with $SLOW slow clients trickling:"
  wrk -t1 -c4 -d"${DURATION}s" --timeout 5s --latency "$url/status" |
    awk '/^Requests\/sec:/ {print "    requests/s " $2}
         /^ +(50|99)(\.000)?%/ {sub("%", "", $1); print "    p" $1 " " $2}
         /Socket errors/ {print "    " $0}'
  stop_server
  kill "$slow_pid"
  wait "$slow_pid" 2>/dev/null || true
  slow_pid=""
  [[ "$ATTACKS" == 0 ]] && return 0
  measure_attacks "$1"
}

measure_attacks() {
  echo "  attacks (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  start_server "$1"
  attack framing
  attack churn
  stop_server >/dev/null
  large_config 150000 "$work/large.yaml"
  start_server "$1" "$work/large.yaml"
  attack stalled
  stop_server >/dev/null
  large_config 50000 "$work/large.yaml"
  start_server "$1" "$work/large.yaml"
  attack burst
  stop_server >/dev/null
}

measure "$binary"
if [[ -n "$reference" ]]; then measure "$reference"; fi
