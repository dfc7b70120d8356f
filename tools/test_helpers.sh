# Helpers of relay-config's end-to-end tests, sourced by them.  The test
# sets $tool and $work (a scratch directory) first; each helper is bounded
# in time.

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

# wait_for_text FILE TEXT: waits up to 10 s for TEXT in FILE.
wait_for_text() {
  for _ in $(seq 100); do
    if grep -qF -- "$2" "$1"; then return 0; fi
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

# fetch PORT PATH: the response to a GET, through bash's /dev/tcp.
fetch() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}

# finish: the test's verdict.
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "all $1 checks passed"
}
