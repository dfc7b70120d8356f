#!/bin/bash
# End-to-end test of relay-config: exit codes, messages, standard input, a
# dry-run check beside a live node on the same file, status and serve.
#
# Usage: relay_config_test.sh RELAY_CONFIG EXAMPLES_DIR VERSION

set -u
tool=$1
examples=$2
version=$3
work=$(mktemp -d)
server_pid=
failures=0

cleanup() {
  if [[ -n $server_pid ]]; then kill -KILL "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME EXPECTED_STATUS ARGS...: runs the tool, output in $work/NAME.out
# and $work/NAME.err.
run() {
  local name=$1 expected=$2
  shift 2
  "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  local status=$?
  if [[ $status -ne $expected ]]; then
    fail "$name: exit status $status, expected $expected"
    sed 's/^/  | /' "$work/$name.err" >&2
  fi
}

# expect_text NAME FILE TEXT: FILE contains TEXT (fixed string).
expect_text() {
  if ! grep -qF -- "$3" "$2"; then
    fail "$1: '$3' not found in $(basename "$2")"
    sed 's/^/  | /' "$2" >&2
  fi
}

# wait_for_line FILE: waits up to 10 s for a first line in FILE.
wait_for_line() {
  for _ in $(seq 100); do
    if [[ -s $1 ]]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# stop_server SIGNAL: sends SIGNAL and waits up to 10 s; returns its status.
stop_server() {
  kill "-$1" "$server_pid"
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  local status
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "server did not stop on SIG$1"
    kill -KILL "$server_pid"
  fi
  wait "$server_pid"
  status=$?
  server_pid=
  return $status
}

# --- usage ---------------------------------------------------------------
run version 0 --version
expect_text version "$work/version.out" "relay-config $version"
run help 0 --help
expect_text help "$work/help.out" "check"
expect_text help "$work/help.out" "serve"
run no_command 2
run bad_command 2 frobnicate "$examples/relay.yaml"
run missing_file_argument 2 check
run extra_argument 2 check "$examples/relay.yaml" more

# --- check ---------------------------------------------------------------
run check_example 0 check "$examples/relay.yaml"
expect_text check_example "$work/check_example.out" \
  "$examples/relay.yaml: accepted; it would set up:"
expect_text check_example "$work/check_example.out" "relay ports:           2"
expect_text check_example "$work/check_example.out" "management interfaces: 1"

printf 'relay_port: {}\nhost_name: a\n' >"$work/rejected.yaml"
run check_rejected 1 check "$work/rejected.yaml"
expect_text check_rejected "$work/check_rejected.err" \
  "] Key 'relay_port' unknown in top-level."
expect_text check_rejected "$work/check_rejected.err" "W relay_yaml "
expect_text check_rejected "$work/check_rejected.err" \
  "relay-config: '$work/rejected.yaml' was rejected"
if [[ -s $work/check_rejected.out ]]; then fail "check_rejected: stdout"; fi

run check_missing 2 check "$work/no-such-file.yaml"
expect_text check_missing "$work/check_missing.err" \
  "relay-config: cannot read '$work/no-such-file.yaml': No such file or directory"
run check_directory 2 check "$work"
expect_text check_directory "$work/check_directory.err" \
  "relay-config: cannot read '$work': Is a directory"

"$tool" check - <"$examples/relay.yaml" >"$work/stdin.out" 2>"$work/stdin.err"
status=$?
if [[ $status -ne 0 ]]; then fail "check -: exit status $status"; fi
expect_text stdin "$work/stdin.out" "standard input: accepted"
printf '[1, 2]\n' | "$tool" check - >/dev/null 2>"$work/stdin_bad.err"
status=$?
if [[ $status -ne 1 ]]; then fail "check - (bad): exit status $status"; fi
expect_text stdin_bad "$work/stdin_bad.err" \
  "Relay configuration should be a Map, not a Sequence"

# --- status --------------------------------------------------------------
cat >"$work/ephemeral.yaml" <<'EOF'
host_name: status-test
relay_ports: {main: 127.0.0.1:0}
tcp_targets: {db: 127.0.0.1:5432}
management_interfaces: [127.0.0.1:0]
EOF
run status 0 status "$work/ephemeral.yaml"
expect_text status "$work/status.out" '"host_name": "status-test"'
expect_text status "$work/status.out" '"db": "127.0.0.1:5432"'
expect_text status "$work/status.out" '"query_time":'
run status_rejected 1 status "$work/rejected.yaml"

# --- serve beside check --------------------------------------------------
# A live node on fixed ports (retrying if a port happens to be taken); a
# dry-run check of the same file still passes, a live status cannot bind.
for attempt in 1 2 3 4 5; do
  base=$((20000 + RANDOM % 20000))
  cat >"$work/live.yaml" <<EOF
relay_ports: {main: 127.0.0.1:$base}
tcp_forwards: [{from: 127.0.0.1:$((base + 1)), to: web@127.0.0.1:80}]
management_interfaces: [127.0.0.1:$((base + 2))]
EOF
  : >"$work/serve.out"
  "$tool" serve "$work/live.yaml" >"$work/serve.out" 2>"$work/serve.err" &
  server_pid=$!
  if wait_for_line "$work/serve.out"; then break; fi
  wait "$server_pid"
  server_pid=
done
if [[ -z $server_pid ]]; then
  fail "serve did not start"
else
  expect_text serve "$work/serve.out" "http://127.0.0.1:$((base + 2))/"
  run check_beside_live 0 check "$work/live.yaml"
  run status_beside_live 1 status "$work/live.yaml"
  expect_text status_beside_live "$work/status_beside_live.err" \
    "Address already in use"
  if stop_server TERM; then :; else fail "serve: exit status $? on SIGTERM"; fi
fi

# --- check refuses an address used twice ---------------------------------
# One address for a relay port, a forward and a management interface: check
# (binding nothing) refuses it with the very line that status logs when its
# bind fails.  Retried on other ports if status meets a port taken outside.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  cat >"$work/twice.yaml" <<EOF
relay_ports: {main: 127.0.0.1:$port}
tcp_forwards: [{from: 127.0.0.1:$port, to: web@127.0.0.1:80}]
management_interfaces: [127.0.0.1:$port]
EOF
  run check_twice 1 check "$work/twice.yaml"
  run status_twice 1 status "$work/twice.yaml"
  if cmp -s <(head -1 "$work/check_twice.err") \
    <(head -1 "$work/status_twice.err"); then break; fi
done
expect_text check_twice "$work/check_twice.err" "W relay_engine relay_port.cc:"
expect_text check_twice "$work/check_twice.err" \
  "] Refusing relay port on 127.0.0.1:$port: bind failed: Address already in use."
expect_text check_twice "$work/check_twice.err" \
  "relay-config: '$work/twice.yaml' was rejected"
if ! cmp -s <(head -1 "$work/check_twice.err") \
  <(head -1 "$work/status_twice.err"); then
  fail "check_twice: check and status logged different lines"
  cat "$work/check_twice.err" "$work/status_twice.err" | sed 's/^/  | /' >&2
fi
if [[ -s $work/check_twice.out ]]; then fail "check_twice: stdout"; fi

# serve without a management interface says so, and stops on SIGINT.  Started
# under a low soft limit of descriptors, it raises that limit to the hard one.
printf 'host_name: quiet\n' >"$work/quiet.yaml"
(ulimit -Sn 256 && exec "$tool" serve "$work/quiet.yaml") \
  >"$work/quiet.out" 2>"$work/quiet.err" &
server_pid=$!
if wait_for_line "$work/quiet.err"; then
  expect_text serve_quiet "$work/quiet.err" "no management interface"
  read -r soft hard < <(awk '/^Max open files/ {print $4, $5}' \
    "/proc/$server_pid/limits")
  [[ $soft == "$hard" && $soft != 256 ]] || fail "serve kept its soft limit: $soft of $hard"
  if stop_server INT; then :; else fail "serve: exit status $? on SIGINT"; fi
else
  fail "serve without interfaces printed nothing"
fi
run serve_rejected 1 serve "$work/rejected.yaml"

# --- serve reloads on SIGHUP ---------------------------------------------
# fetch PORT PATH: the response to a GET, through bash's /dev/tcp.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n' "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}

# wait_for_text FILE TEXT: waits up to 10 s for TEXT in FILE.
wait_for_text() {
  for _ in $(seq 100); do
    if grep -qF -- "$2" "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

cat >"$work/reload.yaml" <<'EOF'
relay_ports: {main: 127.0.0.1:0}
tcp_targets: {db: 127.0.0.1:5432, web: 127.0.0.1:8000}
management_interfaces: [127.0.0.1:0]
EOF
"$tool" serve "$work/reload.yaml" >"$work/reload.out" 2>"$work/reload.err" &
server_pid=$!
if ! wait_for_line "$work/reload.out"; then
  fail "serve for the reload test did not start"
else
  port=$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/reload.out")
  sed -i 's/5432/5433/' "$work/reload.yaml"
  kill -HUP "$server_pid"
  if wait_for_text "$work/reload.out" "relay-config: reloaded '$work/reload.yaml' in "; then
    expect_text reload "$work/reload.out" \
      ": 0 added, 1 changed, 0 removed, 3 unchanged"
  else
    fail "reload: no line after SIGHUP"
  fi
  fetch "$port" /status >"$work/reloaded.status"
  expect_text reload "$work/reloaded.status" '"db": "127.0.0.1:5433"'

  # A bad edit is rejected; the node keeps serving what it had.
  printf 'tcp_targets: [\n' >"$work/reload.yaml"
  kill -HUP "$server_pid"
  if ! wait_for_text "$work/reload.err" "the running configuration is kept"; then
    fail "bad reload: no line after SIGHUP"
  fi
  expect_text bad_reload "$work/reload.err" "Error parsing relay config file: "
  expect_text bad_reload "$work/reload.err" \
    "relay-config: '$work/reload.yaml' was rejected; the running configuration is kept"
  fetch "$port" /status >"$work/kept.status"
  expect_text bad_reload "$work/kept.status" '"db": "127.0.0.1:5433"'

  # SIGTERM ends it promptly while clients keep loading the status page.
  for _ in 1 2 3 4; do
    (for _ in $(seq 2000); do fetch "$port" /status >/dev/null 2>&1 || break; done) &
  done
  sleep 0.5
  started=$(date +%s%N)
  if stop_server TERM; then :; else fail "serve: exit status $? on SIGTERM under load"; fi
  took=$((($(date +%s%N) - started) / 1000000))
  if ((took > 5000)); then fail "serve took $took ms to stop under load"; fi
  wait
fi

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all relay-config checks passed"
