#!/bin/bash
# End-to-end test of relay-config serve's reloads as files are really
# written: a slow writer under SIGHUPs, files that are not regular or too
# large, SIGTERM during a reload, SIGHUP just after the start, and --watch.
#
# Usage: relay_config_reload_test.sh RELAY_CONFIG

set -u
tool=$1
work=$(mktemp -d)
source "$(dirname "$0")/test_helpers.sh"

# A descriptor that never becomes readable: `read -t SECONDS -u $sleeper`
# sleeps without starting a process.
exec {sleeper}<> <(:)

# now_ms: the wall clock in milliseconds.
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# digest FILE: the first 12 hex digits of the file's SHA-256, as the tool
# shows it.
digest() { sha256sum "$1" | cut -c1-12; }

# start_server NAME ARGS...: serves (output in $work/NAME.out and .err) and
# waits for its first interface; sets $server_pid and $port.
start_server() {
  local name=$1
  shift
  : >"$work/$name.out"
  "$tool" serve "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pid=$!
  if ! wait_for_text "$work/$name.out" "http://"; then
    fail "$name: serve did not start"
    sed 's/^/  | /' "$work/$name.err" >&2
    return 1
  fi
  port=$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/$name.out")
}

# wait_for_count FILE TEXT N: waits up to 10 s for N lines holding TEXT.
wait_for_count() {
  for _ in $(seq 100); do
    (($(grep -cF -- "$2" "$1") >= $3)) && return 0
    sleep 0.1
  done
  return 1
}

# wait_blocked: waits up to 10 s for the server to block SIGTERM, which
# it does first thing in main (a sanitizer's runtime starts slowly).
wait_blocked() {
  local mask
  for _ in $(seq 100); do
    read -r _ mask < <(grep SigBlk: "/proc/$server_pid/status")
    ((16#${mask:-0} & 0x4000)) && return
    sleep 0.1
  done
}

# running PID: the process has not exited (a zombie has).
running() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" && [[ $state != Z ]]
}

# stop_within NAME SIGNAL LIMIT_MS: stops the server with SIGNAL and checks
# that it exits with status 0 within LIMIT_MS.
stop_within() {
  local started=$(now_ms) took status
  kill "-$2" "$server_pid"
  for _ in $(seq 1000); do
    running "$server_pid" || break
    read -t 0.01 -u "$sleeper"
  done
  took=$(($(now_ms) - started))
  if running "$server_pid"; then kill -KILL "$server_pid"; fi
  wait "$server_pid"
  status=$?
  server_pid=
  ((took <= $3)) || fail "$1: took $took ms to stop on SIG$2"
  ((status == 0)) || fail "$1: exit status $status on SIG$2"
}

cat >"$work/small.yaml" <<'EOF'
tcp_targets: {db: 127.0.0.1:5432}
management_interfaces: [127.0.0.1:0]
EOF

# --- files that are not regular, or too large -----------------------------
mkfifo "$work/fifo"
mkdir "$work/dir"
head -c 5000 /dev/zero | tr '\0' '#' >"$work/big.yaml"
# name|what FILE is|its line
refusals='fifo|FIFO|it is a FIFO, not a regular file
/dev/zero|character device|it is a character device, not a regular file
dir|directory|it is a directory, not a regular file
big.yaml|oversized file|it is larger than 4 KiB, the limit that --max-file-size sets'

# At the start: refused at once, exit status 2.
while IFS='|' read -r name what line; do
  [[ $name == /* ]] || name=$work/$name
  ln -sfn "$name" "$work/link.yaml"
  started=$(now_ms)
  timeout 10 "$tool" serve --max-file-size 4KiB "$work/link.yaml" \
    >/dev/null 2>"$work/start_refused.err"
  status=$?
  ((status == 2)) || fail "start on a $what: exit status $status"
  (($(now_ms) - started < 5000)) || fail "start on a $what: slow"
  expect_text "start_$what" "$work/start_refused.err" \
    "relay-config: cannot read '$work/link.yaml': $line"
done <<<"$refusals"

# At a reload: refused with its line; the node keeps serving what it had.
ln -sfn "$work/small.yaml" "$work/link.yaml"
if start_server refusals --max-file-size 4KiB "$work/link.yaml"; then
  count=0
  while IFS='|' read -r name what line; do
    [[ $name == /* ]] || name=$work/$name
    ln -sfn "$name" "$work/link.yaml"
    kill -HUP "$server_pid"
    count=$((count + 1))
    wait_for_count "$work/refusals.err" "the running configuration is kept" \
      $count || fail "reload of a $what: no line"
    expect_text "reload_$what" "$work/refusals.err" \
      "relay-config: cannot read '$work/link.yaml': $line; the running configuration is kept"
    fetch "$port" /status >"$work/refused.status"
    expect_text "reload_$what" "$work/refused.status" '"db": "127.0.0.1:5432"'
  done <<<"$refusals"
  # A FIFO blocks nothing: SIGTERM right after its SIGHUP is answered.
  ln -sfn "$work/fifo" "$work/link.yaml"
  kill -HUP "$server_pid"
  stop_within fifo_reload TERM 1000
fi

# --- SIGTERM during a reload ---------------------------------------------
# While the reload waits for a file that is still being written.
cp "$work/small.yaml" "$work/busy.yaml"
if start_server settling "$work/busy.yaml"; then
  (for _ in $(seq 100); do touch "$work/busy.yaml"; sleep 0.05; done) &
  toucher=$!
  kill -HUP "$server_pid"
  sleep 0.3
  stop_within settling_reload TERM 1000
  kill "$toucher"
  wait "$toucher" 2>/dev/null
fi

# While the start waits for a file that is still being written: SIGTERM
# and SIGINT end the node within a second, as at any other time (status 0,
# nothing said); SIGHUP keeps it, and it reloads once it is up.  The writer
# stops as soon as the signal is sent.
cp "$work/small.yaml" "$work/starting.yaml"
for signal in TERM INT HUP; do
  (for _ in $(seq 400); do touch "$work/starting.yaml"; sleep 0.05; done) &
  toucher=$!
  "$tool" serve --settle-time 1s "$work/starting.yaml" \
    >"$work/starting.out" 2>"$work/starting.err" &
  server_pid=$!
  wait_blocked
  sleep 0.5
  if [[ $signal == HUP ]]; then
    kill -HUP "$server_pid"
    kill "$toucher"
    if ! wait_for_text "$work/starting.out" "relay-config: reloaded"; then
      fail "SIGHUP at the start: no reload once up"
      sed 's/^/  | /' "$work/starting.err" >&2
    fi
    stop_within start_settling_HUP TERM 5000
  else
    stop_within "start_settling_$signal" "$signal" 1000
    kill "$toucher"
    [[ ! -s $work/starting.out && ! -s $work/starting.err ]] ||
      fail "SIG$signal at the start: it said something"
  fi
  wait "$toucher" 2>/dev/null
done

# While a large file is being applied: about a million targets.
{
  echo 'management_interfaces: [127.0.0.1:0]'
  echo 'tcp_targets:'
  seq 1000000 | awk '{printf "  t%d: 127.0.0.1:%d\n", $1, 1 + $1 % 60000}'
} >"$work/large.yaml"
cp "$work/small.yaml" "$work/long.yaml"
if start_server long --settle-time 0 "$work/long.yaml"; then
  mv "$work/large.yaml" "$work/long.yaml"
  kill -HUP "$server_pid"
  sleep 1
  stop_within long_reload TERM 1000
  # Which stage the reload had reached depends on the machine's speed.
  if grep -q "reloaded" "$work/long.out"; then
    echo "long reload: applied before SIGTERM"
  elif grep -q "stopping without waiting" "$work/long.err"; then
    echo "long reload: left behind"
  else
    echo "long reload: interrupted while reading"
  fi
fi

# While that large file is being brought up at the start: the start is
# left behind, as a reload would be.
"$tool" serve --settle-time 0 "$work/long.yaml" >"$work/large_start.out" \
  2>"$work/large_start.err" &
server_pid=$!
wait_blocked
sleep 0.5
stop_within large_start TERM 1000
# Still reading (abandoned, nothing said) or bringing it up (left behind).
if grep -v "relay-config: stopping without waiting for the start under way" \
  "$work/large_start.err"; then
  fail "large start: unexpected lines"
fi

# With that large file running: its teardown would take seconds.
: >"$work/large.out"
"$tool" serve "$work/long.yaml" >"$work/large.out" 2>"$work/large.err" &
server_pid=$!
for _ in $(seq 600); do
  grep -q "http://" "$work/large.out" && break
  running "$server_pid" || break
  sleep 0.1
done
if grep -q "http://" "$work/large.out"; then
  stop_within large_configuration TERM 1000
else
  fail "large configuration: serve did not start"
  sed 's/^/  | /' "$work/large.err" >&2
fi
rm -f "$work/long.yaml"

# --- SIGHUP just after the start -----------------------------------------
# Sent 1.5 to 3 ms after the kernel started the tool.  A try counts once
# the tool had blocked the signal when it was sent (a slow machine may
# still be loading it then: that part is out of reach); every counted try
# must keep the node and reload once it is up.  Before the signal is
# blocked, no thread may have started.
# A sanitizer's runtime starts up for longer than that: not under one.
printf 'host_name: early\n' >"$work/early.yaml"
counted=0 attempts=150
if ldd "$tool" | grep -qE 'lib(asan|tsan|ubsan)'; then
  echo "early SIGHUP: not tried under a sanitizer"
  counted=30 attempts=0
fi
for attempt in $(seq "$attempts"); do
  ((counted >= 30)) && break
  : >"$work/early.out"
  "$tool" serve "$work/early.yaml" >"$work/early.out" 2>"$work/early.err" &
  server_pid=$!
  for _ in $(seq 5000); do [[ /proc/$server_pid/exe -ef $tool ]] && break; done
  read -t "0.00$((15 + attempt % 16))" -u "$sleeper"
  blocked=0 threads=
  while read -r key value; do
    [[ $key == Threads: ]] && threads=$value
    [[ $key == SigBlk: ]] && ((16#${value: -1} & 1)) && blocked=1
  done <"/proc/$server_pid/status"
  kill -HUP "$server_pid"
  if ((blocked)); then
    counted=$((counted + 1))
    if ! wait_for_text "$work/early.out" "relay-config: reloaded"; then
      fail "early SIGHUP (try $attempt): no reload"
      sed 's/^/  | /' "$work/early.err" >&2
    fi
    stop_within early_sighup TERM 5000
  else
    [[ $threads == 1 ]] || fail "early SIGHUP: $threads threads before the block"
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
done
((counted >= 30)) || fail "early SIGHUP: only $counted of $attempts tries counted"
((attempts == 0)) || echo "early SIGHUP: $counted of $attempt tries counted"

# --- a slow writer under SIGHUPs -----------------------------------------
# version N: 120 targets, then the limit, the interface and the relay port
# last, so that any prefix lacks something.
version() {
  echo "host_name: round-$1"
  echo "tcp_targets:"
  for i in $(seq -w 120); do echo "  t$i: 127.0.0.1:$((10000 + $1))"; done
  echo "max_hops_for_thru_connection: $((30 + $1 % 2))"
  echo "management_interfaces: [127.0.0.1:0]"
  echo "relay_ports: {main: 127.0.0.1:0}"
}

# write_slowly FILE TEXT: truncates FILE and writes TEXT in 64-byte chunks
# 4 ms apart, sending SIGHUP to the server now and then.
write_slowly() {
  local out i
  exec {out}>"$1"
  for ((i = 0; i < ${#2}; i += 64)); do
    printf '%s' "${2:i:64}" >&"$out"
    ((i % 512 == 128)) && kill -HUP "$server_pid"
    read -t 0.004 -u "$sleeper"
  done
  exec {out}>&-
}

version 0 >"$work/slow.yaml"
# The settle time covers the writer's pauses with room for a loaded machine.
if start_server slow --settle-time 500ms "$work/slow.yaml"; then
  for round in $(seq 40); do
    write_slowly "$work/slow.yaml" "$(version "$round")
"
    want=$(digest "$work/slow.yaml")
    if ! wait_for_text "$work/slow.out" "(sha256 $want)"; then
      fail "slow writer, round $round: version not applied"
      break
    fi
    fetch "$port" /status >"$work/slow.status"
    for text in "\"host_name\": \"round-$round\"" \
      "\"t001\": \"127.0.0.1:$((10000 + round))\"" \
      "\"t120\": \"127.0.0.1:$((10000 + round))\"" \
      "\"tcp_target_count\": 120" \
      "\"max_hops_for_thru_connection\": $((30 + round % 2))" '"main":'; do
      expect_text "slow writer, round $round" "$work/slow.status" "$text"
    done
  done
  # Every reload applied a whole version: nothing added or removed, nothing
  # rejected.
  if grep "relay-config: reloaded" "$work/slow.out" |
    grep -v ": 0 added, [0-9]* changed, 0 removed, "; then
    fail "slow writer: a reload added or removed something"
  fi
  if grep -E "rejected|cannot read" "$work/slow.err"; then
    fail "slow writer: a reload was refused"
  fi
  stop_within slow_writer TERM 5000
fi

# --- what a reload says ----------------------------------------------------
# outcomes: how many reloads were applied or rejected so far.
outcomes() {
  cat "$work/what.out" "$work/what.err" |
    grep -cE '^relay-config: (reloaded|.* was rejected)'
}
# put NAME: the text on standard input replaces what.yaml (renamed into
# place) and the server is told; NAME's outcome is then awaited.
put() {
  local before
  before=$(outcomes)
  cat >"$work/next.yaml"
  mv "$work/next.yaml" "$work/what.yaml"
  kill -HUP "$server_pid"
  for _ in $(seq 100); do
    (($(outcomes) > before)) && return
    sleep 0.1
  done
  fail "$1: no line"
}
targets() { for i in $(seq -w 25); do echo "  t$i: 10.0.0.1:$i"; done; }
{
  printf 'host_name: a\nmax_hops_for_thru_connection: 3\n'
  printf 'max_incoming_path_to_target: 2\nrelay_ports: {main: 127.0.0.1:0}\n'
  printf 'management_interfaces: [127.0.0.1:0]\ntcp_targets:\n'
  targets
} >"$work/what.yaml"
if start_server what "$work/what.yaml"; then
  fetch "$port" /status >"$work/what.status"
  main=$(grep -A1 '"main":' "$work/what.status" | sed -n 's/.*"address": "\(.*\)"/\1/p')

  # The settings are counted and named.
  {
    printf 'host_name: b\nmax_hops_for_thru_connection: 4\n'
    printf 'max_incoming_path_to_target: 5\nrelay_ports: {main: 127.0.0.1:0}\n'
    printf 'management_interfaces: [127.0.0.1:0]\ntcp_targets:\n'
    targets
  } | put settings
  expect_text settings "$work/what.out" ": 0 added, 3 changed, 0 removed, 27 unchanged"
  expect_text settings "$work/what.out" \
    "  changed: host_name, max_hops_for_thru_connection, max_incoming_path_to_target"

  # Up to 20 removed things are named.
  printf 'relay_ports: {main: 127.0.0.1:0}\nmanagement_interfaces: [127.0.0.1:0]\n' |
    put targets_removed
  expect_text targets_removed "$work/what.out" ": 0 added, 0 changed, 28 removed, 2 unchanged"
  expect_text targets_removed "$work/what.out" \
    "  removed: host_name, max_hops_for_thru_connection, max_incoming_path_to_target, tcp target 't01', "
  expect_text targets_removed "$work/what.out" ", tcp target 't17' and 8 more"

  # An address moved from the relay port to an interface in one reload is
  # refused, naming the rule; check (a fresh start) accepts the file.
  moved="relay_ports: {}
management_interfaces: [127.0.0.1:0, $main]"
  printf '%s\n' "$moved" | put moved
  expect_text moved "$work/what.err" \
    "$main is held by relay port 'main', removed in this reload: move it in two reloads."
  printf '%s\n' "$moved" | "$tool" check - >/dev/null 2>&1 ||
    fail "moved: check refuses the file"

  # The last relay port goes; then the interface moves.
  printf 'management_interfaces: [127.0.0.1:0]\n' | put last_port
  expect_text last_port "$work/what.out" "  removed: relay port 'main'"
  expect_text last_port "$work/what.err" \
    "relay-config: the configuration has no relay port any more; the node accepts no relay connections"
  printf 'management_interfaces: [127.0.0.2:0]\n' | put interface_moved
  expect_text interface_moved "$work/what.out" "http://127.0.0.2:"
  expect_text interface_moved "$work/what.out" \
    "relay-config: closed http://127.0.0.1:$port/"
  # The last interface goes.
  printf 'host_name: quiet\n' | put last_interface
  expect_text last_interface "$work/what.err" \
    "relay-config: the configuration has no management interface any more; running until SIGINT or SIGTERM"
  # A name with a line feed and an escape sequence is shown escaped.
  printf 'host_name: quiet\ntcp_targets: {"a\\nb\\u001b[31m": 127.0.0.1:1}\n' |
    put odd_name_added
  printf 'host_name: quiet\n' | put odd_name_removed
  expect_text odd_name "$work/what.out" "  removed: tcp target 'a\\nb\\x1b[31m'"
  stop_within what TERM 5000
fi

# --- serve --watch ---------------------------------------------------------
# config N: a small file whose db target's port is N.
config() {
  printf 'tcp_targets: {db: 127.0.0.1:%d}\nmanagement_interfaces: [127.0.0.1:0]\n' "$1"
}

# expect_applied NAME FILE N: the node applied FILE (its digest on a reload
# line) and serves db on port N.
expect_applied() {
  if ! wait_for_text "$work/watch.out" "(sha256 $(digest "$2"))"; then
    fail "$1: the change was not applied"
    return
  fi
  fetch "$port" /status >"$work/watch.status"
  expect_text "$1" "$work/watch.status" "\"db\": \"127.0.0.1:$3\""
}

# A ConfigMap's layout: relay.yaml -> ..data/relay.yaml, ..data -> ..v1.
mkdir -p "$work/cm/..v1" "$work/cm/..v2"
config 1 >"$work/cm/..v1/relay.yaml"
ln -s ..v1 "$work/cm/..data"
ln -s ..data/relay.yaml "$work/cm/relay.yaml"
live=$work/cm/relay.yaml
if start_server watch --watch "$live"; then
  # The ConfigMap's update: a new directory, and ..data swapped to it.
  config 2 >"$work/cm/..v2/relay.yaml"
  ln -s ..v2 "$work/cm/..data_tmp"
  mv -T "$work/cm/..data_tmp" "$work/cm/..data"
  expect_applied configmap_swap "$live" 2

  # An edit in place, through the links.
  config 3 >"$work/cm/..v2/relay.yaml"
  expect_applied edit_in_place "$live" 3

  # A new file renamed into place, over the link.
  config 4 >"$work/cm/new.yaml"
  mv "$work/cm/new.yaml" "$live"
  expect_applied atomic_rename "$live" 4

  # A touch changes nothing in the text: no reload.
  reloads=$(grep -c "relay-config: reloaded" "$work/watch.out")
  touch "$live"
  sleep 1.5
  (($(grep -c "relay-config: reloaded" "$work/watch.out") == reloads)) ||
    fail "touch: a reload for a text that did not change"

  # cp over the live file, which it truncates and then writes in pieces:
  # the finished file is applied, never an empty or partial one.
  {
    echo 'management_interfaces: [127.0.0.1:0]'
    echo 'tcp_targets:'
    echo '  db: 127.0.0.1:5'
    seq 100000 | awk '{printf "  t%d: 127.0.0.1:%d\n", $1, 1 + $1 % 60000}'
  } >"$work/copied.yaml"
  cp "$work/copied.yaml" "$live"
  expect_applied cp_over_live "$live" 5
  if grep -E "rejected|Empty configuration|cannot read" "$work/watch.err"; then
    fail "watch: a reload was refused"
  fi

  # SIGHUP still works beside --watch: it applies even an unchanged text.
  kill -HUP "$server_pid"
  wait_for_count "$work/watch.out" "(sha256 $(digest "$live"))" 2 ||
    fail "SIGHUP beside --watch: no reload"
  stop_within watch TERM 5000
fi
# The file's directory itself replaced (renamed away, or deleted) and made
# anew: the watch finds it again, says it lost it, and applies the new file.
mkdir "$work/wd"
config 10 >"$work/wd/relay.yaml"
if start_server watch --watch --settle-time 100ms "$work/wd/relay.yaml"; then
  n=10
  for gone in "mv -T $work/wd $work/wd.old" "rm -r $work/wd"; do
    n=$((n + 1))
    $gone
    sleep 0.5
    mkdir "$work/wd"
    config $n >"$work/wd/relay.yaml"
    expect_applied "directory replaced ($gone)" "$work/wd/relay.yaml" $n
    rm -rf "$work/wd.old"
  done
  wait_for_count "$work/watch.err" "relay-config: --watch: cannot watch the directory of '$work/wd/relay.yaml': No such file or directory; looking for it again until it is back (SIGHUP still reloads)" 2 ||
    fail "directory replaced: no line saying so"
  wait_for_count "$work/watch.err" "relay-config: --watch: the directory of '$work/wd/relay.yaml' is back; watching it again" 2 ||
    fail "directory replaced: no line saying it is back"
  stop_within watch_directory TERM 5000
fi
run watch_stdin 2 serve --watch -
expect_text watch_stdin "$work/watch_stdin.err" \
  "relay-config: --watch needs a file, not standard input"

finish "relay-config reload"
