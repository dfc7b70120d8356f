#!/bin/bash
# End-to-end test of what `relay-config serve` tells systemd, without
# systemd: a listener (notify_listener.py) binds the datagram socket that
# NOTIFY_SOCKET names and writes down each message with the time it came.
# Also serve --strict, at start and on a reload.
#
# Usage: serve_notify_test.sh RELAY_CONFIG LISTENER

set -u
tool=$1
listener=$2
work=$(mktemp -d)
server_pid=
listener_pid=
failures=0

cleanup() {
  if [[ -n $server_pid ]]; then kill -KILL "$server_pid" 2>/dev/null; fi
  if [[ -n $listener_pid ]]; then kill -KILL "$listener_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# wait_for FILE PATTERN [COUNT]: waits up to 10 s for COUNT (default 1)
# lines of FILE that match the extended regular expression PATTERN.
wait_for() {
  local count
  for _ in $(seq 100); do
    count=$(grep -cE -- "$2" "$1" 2>/dev/null)
    ((${count:-0} >= ${3:-1})) && return 0
    sleep 0.1
  done
  return 1
}

# listen NAME [--get PORT]: starts the listener on $work/NAME.sock, its
# lines in $work/NAME.msgs; returns once it listens.
listen() {
  local name=$1
  shift
  python3 "$listener" "$work/$name.sock" "$work/$name.msgs" "$@" --seconds 100 &
  listener_pid=$!
  wait_for "$work/$name.msgs" "LISTENING" || fail "$name: the listener did not start"
}

stop_listener() {
  kill -TERM "$listener_pid"
  wait "$listener_pid"
  listener_pid=
}

# stop_server: SIGTERM, then its exit status (killed after 10 s).
stop_server() {
  kill -TERM "$server_pid"
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null && fail "serve did not stop on SIGTERM"
  wait "$server_pid"
  local status=$?
  server_pid=
  return $status
}

# fetch PORT PATH: the body of a GET, without the document's query lines.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&3
  timeout 10 cat <&3 | sed '1,/^\r$/d' | grep -v '^"query_'
  exec 3<&-
}

# --- the messages around a start, reloads and a stop -----------------------
# A management interface on a fixed port, so that the listener can ask it
# for /status the moment READY=1 comes; another port if that one is taken.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  printf 'relay_ports: {main: 127.0.0.1:0}\ntcp_targets: {db: 127.0.0.1:5432, web: 127.0.0.1:8000}\nmanagement_interfaces: [127.0.0.1:%s]\n' \
    "$port" >"$work/node.yaml"
  listen node --get "$port"
  NOTIFY_SOCKET=$work/node.sock WATCHDOG_USEC=2000000 \
    "$tool" serve --strict "$work/node.yaml" >"$work/node.out" 2>"$work/node.err" &
  server_pid=$!
  wait_for "$work/node.out" "^http://" && break
  wait "$server_pid"
  server_pid=
  stop_listener
  rm -f "$work/node.sock"
done
msgs=$work/node.msgs

if [[ -n $server_pid ]] && wait_for "$msgs" "GET "; then
  # READY=1 came once the interface served: the GET it set off was answered.
  grep -A1 -E "^[0-9]+ READY=1" "$msgs" | grep -q "GET HTTP/1.1 200 OK" ||
    fail "READY=1 before the management interface served: $(grep GET "$msgs")"
  grep -qF " READY=1|STATUS=serving '$work/node.yaml': 1 relay port, 2 targets (2 tcp, 0 udp, 0 thru), 0 forwards (0 tcp, 0 udp), 1 management interface|" \
    "$msgs" || fail "READY=1 at start without the status of what runs"
  before=$(fetch "$port" /status)

  # A good reload, a rejected one, and one that --strict refuses.
  sed -i 's/5432/5433/' "$work/node.yaml"
  kill -HUP "$server_pid"
  wait_for "$msgs" "READY=1" 2 || fail "no READY=1 after a good reload"
  good=$(fetch "$port" /status)
  printf 'tcp_targets: [\n' >"$work/node.yaml"
  kill -HUP "$server_pid"
  wait_for "$msgs" "READY=1" 3 || fail "no READY=1 after a rejected reload"
  printf 'tcp_targets: {db: 127.0.0.1:5433, web: 127.0.0.1:8000}\nmanagement_interfaces: [127.0.0.1:%s]\nrelay_ports: {main: 127.0.0.1:0}\ntcp_targets: {db: 127.0.0.1:1}\n' \
    "$port" >"$work/node.yaml"
  kill -HUP "$server_pid"
  wait_for "$msgs" "READY=1" 4 || fail "no READY=1 after a reload --strict refused"
  wait_for "$work/node.err" "configuration is kept" 2 || fail "no line for the refused reloads"
  [[ $(fetch "$port" /status) == "$good" ]] ||
    fail "/status changed by a reload --strict refused"
  [[ $before != "$good" ]] || fail "/status unchanged by the good reload"
  grep -qF "$work/node.yaml:1:1: warning: 'tcp_targets' at line 1 is overridden by line 4" \
    "$work/node.err" || fail "serve --strict did not show the warning"
  grep -qF "relay-config: '$work/node.yaml' has 1 warning; --strict fails it; the running configuration is kept" \
    "$work/node.err" || fail "serve --strict did not say why it kept running"

  # Long enough for a few watchdog pings, then the stop.
  sleep 3
  if stop_server; then :; else fail "serve: exit status $? on SIGTERM"; fi
  sleep 0.5
  stop_listener

  # The messages in their order, watchdog pings aside.
  order=$(grep -vE "^[0-9]+ (LISTENING|GET |WATCHDOG=1)" "$msgs" |
    sed -E 's/^[0-9]+ ([A-Z]+=1).*/\1/' | tr '\n' ' ')
  [[ $order == "READY=1 RELOADING=1 READY=1 RELOADING=1 READY=1 RELOADING=1 READY=1 STOPPING=1 " ]] ||
    fail "messages in the order $order"
  # The status after each reload names its result.
  statuses=$(grep -E "^[0-9]+ READY=1" "$msgs" | sed 1d)
  while read -r result; do
    grep -qF -- "$result" <<<"$statuses" || fail "no READY=1 with '$result'"
  done <<ROWS
applied: 0 added, 1 changed, 0 removed, 3 unchanged|
rejected, the running configuration is kept: $work/node.yaml:1:14: Error parsing relay config file
rejected, the running configuration is kept: '$work/node.yaml' has 1 warning; --strict fails it|
ROWS
  # RELOADING=1 carries the time it was sent on CLOCK_MONOTONIC: within a
  # second of the time the listener got it.
  while read -r received usec; do
    ((usec <= received && received - usec < 1000000)) ||
      fail "MONOTONIC_USEC=$usec, received at $received"
  done < <(sed -nE 's/^([0-9]+) RELOADING=1\|MONOTONIC_USEC=([0-9]+)\|.*/\1 \2/p' "$msgs")
  (($(grep -c " RELOADING=1|MONOTONIC_USEC=" "$msgs") == 3)) ||
    fail "not every RELOADING=1 has MONOTONIC_USEC"
  grep -qF " STOPPING=1|STATUS=stopping; serving '" "$msgs" || fail "STOPPING=1 without status"
  # WATCHDOG_USEC=2000000: a ping every second, never two seconds apart.
  pings=$(grep -c " WATCHDOG=1|$" "$msgs")
  ((pings >= 3)) || fail "$pings watchdog pings in more than 3 s"
  previous=
  while read -r at; do
    if [[ -n $previous ]]; then
      gap=$(((at - previous) / 1000))
      ((gap >= 500 && gap < 2000)) || fail "watchdog pings $gap ms apart"
    fi
    previous=$at
  done < <(sed -nE 's/^([0-9]+) WATCHDOG=1.*/\1/p' "$msgs")
else
  fail "serve with NOTIFY_SOCKET did not start or never said READY=1"
  cat "$work/node.err" "$msgs" 2>/dev/null | sed 's/^/  | /' >&2
fi

# --- serve --strict refuses a repeated section at start ---------------------
printf 'tcp_targets: {db: 127.0.0.1:1}\nhost_name: a\ntcp_targets: {web: 127.0.0.1:2}\n' \
  >"$work/repeated.yaml"
listen strict
NOTIFY_SOCKET=$work/strict.sock timeout 20 "$tool" serve --strict "$work/repeated.yaml" \
  >"$work/strict.out" 2>"$work/strict.err"
status=$?
((status == 1)) || fail "serve --strict of a repeated section: exit status $status"
grep -qF "relay-config: '$work/repeated.yaml' has 1 warning; --strict fails it" \
  "$work/strict.err" || fail "serve --strict: no line saying why"
[[ -s $work/strict.out ]] && fail "serve --strict: it served"
# Without --strict the same file serves (the last value wins).
NOTIFY_SOCKET=$work/strict.sock "$tool" serve "$work/repeated.yaml" \
  >"$work/lax.out" 2>"$work/lax.err" &
server_pid=$!
wait_for "$work/strict.msgs" "READY=1" || fail "serve without --strict refused it"
stop_server
sleep 0.5
stop_listener
(($(grep -vc LISTENING "$work/strict.msgs") == 2)) ||
  fail "messages of a start that --strict refused: $(cat "$work/strict.msgs")"

# --- nothing at all without NOTIFY_SOCKET ------------------------------------
printf 'relay_ports: {main: 127.0.0.1:0}\nmanagement_interfaces: [127.0.0.1:0]\n' \
  >"$work/quiet.yaml"
listen quiet
env -u NOTIFY_SOCKET WATCHDOG_USEC=200000 "$tool" serve "$work/quiet.yaml" \
  >"$work/quiet.out" 2>"$work/quiet.err" &
server_pid=$!
wait_for "$work/quiet.out" "^http://" || fail "serve without NOTIFY_SOCKET did not start"
kill -HUP "$server_pid"
wait_for "$work/quiet.out" "reloaded" || fail "serve without NOTIFY_SOCKET did not reload"
sleep 0.5
stop_server
sleep 0.5
stop_listener
(($(grep -vc LISTENING "$work/quiet.msgs") == 0)) ||
  fail "messages without NOTIFY_SOCKET: $(cat "$work/quiet.msgs")"

if ((failures != 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all serve notification checks passed"
