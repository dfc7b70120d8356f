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
source "$(dirname "$0")/test_helpers.sh"

# --- usage ---------------------------------------------------------------
run version 0 --version
expect_text version "$work/version.out" "relay-config $version"
run help 0 --help
expect_text help "$work/help.out" "check"
expect_text help "$work/help.out" "serve"
run no_command 2
# An unknown command is named, with the closest one as a hint.
while IFS='|' read -r word message; do
  run "unknown_$word" 2 "$word" "$examples/relay.yaml"
  expect_text "unknown_$word" "$work/unknown_$word.err" \
    "relay-config: unknown command '$word'; $message"
done <<'ROWS'
chek|did you mean 'check'?
stauts|did you mean 'status'?
serv|did you mean 'serve'?
frobnicate|the commands are check, status, serve
ROWS
run unknown_after_option 2 --strict chek "$examples/relay.yaml"
expect_text unknown_after_option "$work/unknown_after_option.err" \
  "unknown command 'chek'; did you mean 'check'?"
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
  "relay-config: cannot read '$work': it is a directory, not a regular file"

"$tool" check - <"$examples/relay.yaml" >"$work/stdin.out" 2>"$work/stdin.err"
status=$?
if [[ $status -ne 0 ]]; then fail "check -: exit status $status"; fi
expect_text stdin "$work/stdin.out" "standard input: accepted"
printf '[1, 2]\n' | "$tool" check - >/dev/null 2>"$work/stdin_bad.err"
status=$?
if [[ $status -ne 1 ]]; then fail "check - (bad): exit status $status"; fi
expect_text stdin_bad "$work/stdin_bad.err" \
  "Relay configuration should be a Map, not a Sequence"

# --- check: each kind of rejection at its place, with its hint ------------
# Rows: name|document (printf format)|place|hint ("" for none).
while IFS='|' read -r name document place hint; do
  [[ -z $name ]] && continue
  file="$work/$name.yaml"
  printf -- "$document" >"$file"
  run "place_$name" 1 check "$file"
  expect_text "place_$name" "$work/place_$name.err" "$file:$place: W "
  if [[ -n $hint ]]; then
    expect_text "place_$name" "$work/place_$name.err" "      = hint: $hint"
  elif grep -q 'hint:' "$work/place_$name.err"; then
    fail "place_$name: a hint where none belongs"
  fi
done <<'ROWS'
syntax|host_name: a\ntcp_targets: [db: 1\n|2:14|this '[' is not closed
second_document|host_name: a\n---\nhost_name: b\n|2:1|
root_not_map|- a\n|1:1|
unknown_section|host_name: a\ntcp_target:\n  db: 127.0.0.1:1\n|2:1|did you mean 'tcp_targets'?
unknown_section_far|frobnicate: 1\n|1:1|valid keys: 'host_name', 'management_interfaces', 'max_hops_for_thru_connection', 'max_incoming_path_to_target', 'relay_ports', 'tcp_forwards', 'tcp_targets', 'thru_targets', 'udp_forwards', 'udp_targets'
wrong_shape|relay_ports:\n  - 127.0.0.1:1\n|2:3|
bad_number|max_hops_for_thru_connection: 1e3\n|1:31|
udp_unknown_key|udp_targets:\n  media:\n    target: 127.0.0.1:1\n    timout: 1s\n|4:5|did you mean 'timeout'?
udp_missing_key|udp_targets:\n  media:\n    target: 127.0.0.1:1\n|2:3|
udp_bad_timeout|udp_targets:\n  media: {target: 127.0.0.1:1, timeout: 25h}\n|2:41|
forward_unknown_key|tcp_forwards:\n  - from: 127.0.0.1:1\n    acept_backlog: 5\n|3:5|did you mean 'accept_backlog'?
udp_forward_backlog|udp_forwards:\n  - accept_backlog: 5\n|2:5|valid keys: 'from', 'to', 'via'
forward_via|relay_ports: {main: 127.0.0.1:0, backup: 127.0.0.1:0}\ntcp_forwards:\n  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: mian}\n|3:49|did you mean 'main'?
forward_via_far|relay_ports: {main: 127.0.0.1:0, backup: 127.0.0.1:0}\nudp_forwards:\n  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: spare}\n|3:49|defined relay ports: 'backup', 'main'
forward_missing_to|tcp_forwards:\n  - from: 127.0.0.1:1\n|2:5|
thru_unknown_key|thru_targets:\n  - local_target: a\n    remote_targt: b\n|3:5|did you mean 'remote_target'?
thru_via|thru_targets:\n  - {local_target: a, type: tcp, via: main}\n|2:39|the file defines no relay port
thru_refused|thru_targets:\n  - {local_target: 'room(', type: tcp}\n|2:20|
address|tcp_targets:\n  db: 10.0.0.5\n|2:7|
container_for_text|tcp_targets:\n  db: [1]\n|2:7|
ROWS
# Both lines of an address that does not parse carry the place.
expect_text place_address "$work/place_address.err" \
  "$work/address.yaml:2:7: W socket_address "
expect_text place_address "$work/place_address.err" \
  "$work/address.yaml:2:7: W relay_engine "
# expect_lines NAME FILE: FILE holds the lines given on standard input, in
# a row.
expect_lines() {
  local want
  want=$(cat)
  # Whole lines: CR stands for each line break, one before the first line.
  if ! { printf '\r'; tr '\n' '\r' <"$2"; } |
    grep -qF -- $'\r'"$(tr '\n' '\r' <<<"$want")"; then
    fail "$1: lines not found in $(basename "$2"):"
    sed 's/^/  > /' <<<"$want" >&2
    sed 's/^/  | /' "$2" >&2
  fi
}
expect_lines place_address "$work/place_address.err" <<'LINES'
    2 |   db: 10.0.0.5
      |       ^
LINES

# A tab before the fault: the caret still stands under it.
printf 'relay_ports:\n  main: 127.0.0.1:0\ntcp_forwards:\n  - {from: 127.0.0.1:1,\t\tvia: mian}\n' \
  >"$work/tab.yaml"
run caret_tab 1 check "$work/tab.yaml"
expect_text caret_tab "$work/caret_tab.err" "$work/tab.yaml:4:31: "
expect_lines caret_tab "$work/caret_tab.err" <<'LINES'
    4 |   - {from: 127.0.0.1:1,         via: mian}
      |                                      ^
LINES
# A long line is cut around the column, the caret under the fault.
{
  printf 'tcp_targets: {'
  for i in $(seq 40); do printf 'target%d: 127.0.0.1:%d, ' "$i" "$i"; done
  printf 'db: 10.0.0.5, '
  for i in $(seq 40); do printf 'more%d: 127.0.0.1:%d, ' "$i" "$i"; done
  printf 'last: 127.0.0.1:1}\n'
} >"$work/long.yaml"
run caret_long 1 check "$work/long.yaml"
source_line=$(grep '^    1 | ' "$work/caret_long.err")
caret_line=$(grep '^      | ' "$work/caret_long.err")
caret=$((${#caret_line} - 1))
if [[ ${source_line:0:11} != "    1 | ..." || ${source_line: -3} != "..." ||
  ${#source_line} -gt 120 || ${source_line:$caret:8} != "10.0.0.5" ]]; then
  fail "caret_long: cut line or caret misplaced"
  sed 's/^/  | /' "$work/caret_long.err" >&2
fi

# A CR alone ends a line in the excerpt as in the place.
printf 'host_name: a\rtcp_targets:\r  db: x\r' >"$work/lone_cr.yaml"
run caret_lone_cr 1 check "$work/lone_cr.yaml"
expect_lines caret_lone_cr "$work/caret_lone_cr.err" <<'LINES'
    3 |   db: x
      |       ^
LINES
# Wide characters take two columns: the caret stays under the fault.
printf 'tcp_targets: {日本: 10.0.0.5}\n' >"$work/wide.yaml"
run caret_wide 1 check "$work/wide.yaml"
expect_lines caret_wide "$work/caret_wide.err" <<'LINES'
    1 | tcp_targets: {日本: 10.0.0.5}
      |                     ^
LINES
# What a terminal would obey is shown escaped; a NUL cuts nothing.
printf '"\\e[31mRED\\e[0m": 1\n' >"$work/escape.yaml"
run escaped 1 check "$work/escape.yaml"
expect_text escaped "$work/escaped.err" \
  "Key '\\x1b[31mRED\\x1b[0m' unknown in top-level."
if grep -q $'\x1b' "$work/escaped.err"; then fail "escaped: raw ESC"; fi
printf '"host_name\\0x": a\n' >"$work/nul.yaml"
run escaped_nul 1 check "$work/nul.yaml"
expect_text escaped_nul "$work/escaped_nul.err" \
  "Key 'host_name\\0x' unknown in top-level."
# A syntax error's place is not said twice.
run syntax_once 1 check "$work/syntax.yaml"
expect_text syntax_once "$work/syntax_once.err" \
  "$work/syntax.yaml:2:14: W relay_yaml "
if grep -q 'yaml-cpp: error at line' "$work/syntax_once.err"; then
  fail "syntax_once: the parser's place repeated"
fi

# UTF-16 text (read after conversion): placed, but no source line shown.
printf 'host_name: a\nx: 1\n' | iconv -t UTF-16 >"$work/utf16.yaml"
run utf16 1 check "$work/utf16.yaml"
expect_text utf16 "$work/utf16.err" "$work/utf16.yaml:2:1: W relay_yaml "
if grep -q '^    2 | ' "$work/utf16.err"; then fail "utf16: source line"; fi

# --- check: every fault in one run ----------------------------------------
# Five faults in five sections, and a forward via the refused relay port
# (no fault of its own): all five, in file order, text and JSON alike.
cat >"$work/five.yaml" <<'YAML'
host_name: ''
relay_ports:
  main: 127.0.0.1
tcp_targets:
  db: 10.0.0.5
udp_targets:
  media: {target: 127.0.0.1:1, timout: 1s}
tcp_forwards:
  - {from: 127.0.0.1:1, to: w@127.0.0.1:2, via: main}
  - {from: 127.0.0.1:3, to: web}
YAML
run five 1 check "$work/five.yaml"
places=$(grep -o "^$work/five.yaml:[0-9]*:[0-9]*" "$work/five.err" | uniq |
  sed 's|.*yaml:||' | tr '\n' ' ')
if [[ $places != "1:12 3:9 5:7 7:32 10:29 " ]]; then
  fail "five: faults at $places"
fi
expect_text five "$work/five.err" "      = hint: did you mean 'timeout'?"
run five_json 1 check --format json "$work/five.yaml"
# The places of the problems, each once (a fault's lines share its place).
expect_json five_json "$work/five_json.out" \
  '[.problems[] | "\(.line):\(.column)"] | reduce .[] as $p ([]; if (length > 0 and .[-1] == $p) then . else . + [$p] end)' \
  '["1:12","3:9","5:7","7:32","10:29"]'
expect_json five_json "$work/five_json.out" '[.fault, .more_faults]' \
  '["bad_value",0]'
# More than 50: the rest are counted.
{
  printf 'tcp_targets:\n'
  for i in $(seq 100 159); do printf '  t%d: 10.0.0.1\n' "$i"; done
} >"$work/sixty.yaml"
run sixty 1 check "$work/sixty.yaml"
expect_text sixty "$work/sixty.err" "$work/sixty.yaml: and 10 more faults"
run sixty_json 1 check --format json "$work/sixty.yaml"
expect_json sixty_json "$work/sixty_json.out" '.more_faults' '10'
# status keeps the first fault alone.
run five_status 1 status "$work/five.yaml"
if [[ $(grep -c "^$work/five.yaml:" "$work/five_status.err") != 1 ]]; then
  fail "five_status: not the first fault alone"
fi

# --- check: warnings, --strict -------------------------------------------
cat >"$work/repeated.yaml" <<'YAML'
tcp_targets:
  db: 127.0.0.1:1
  web: 127.0.0.1:2
host_name: a
tcp_targets:
  db: 127.0.0.1:3
YAML
run repeated 0 check "$work/repeated.yaml"
expect_lines repeated "$work/repeated.err" <<LINES
$work/repeated.yaml:1:1: warning: 'tcp_targets' at line 1 is overridden by line 5
    1 | tcp_targets:
      | ^
LINES
expect_text repeated "$work/repeated.out" "tcp targets:           1"
run repeated_strict 1 check --strict "$work/repeated.yaml"
expect_text repeated_strict "$work/repeated_strict.err" \
  "relay-config: '$work/repeated.yaml' has 1 warning; --strict fails it"
run strict_clean 0 check --strict "$examples/relay.yaml"
if [[ -s $work/strict_clean.err ]]; then fail "strict_clean: stderr"; fi

# -q: nothing at all when the file passes; a failure as without it, but for
# the summary.
# expect_silent NAME: neither output of run NAME holds anything.
expect_silent() {
  if [[ -s $work/$1.out || -s $work/$1.err ]]; then
    fail "$1: output where none belongs"
    cat "$work/$1.out" "$work/$1.err" | sed 's/^/  | /' >&2
  fi
}
run quiet 0 check -q "$examples/relay.yaml"
expect_silent quiet
run quiet_strict 0 check --strict --quiet "$examples/relay.yaml"
expect_silent quiet_strict
run quiet_warned 0 check -q "$work/repeated.yaml"
expect_silent quiet_warned
run quiet_strict_warned 1 check --strict -q "$work/repeated.yaml"
if ! cmp -s "$work/quiet_strict_warned.err" "$work/repeated_strict.err"; then
  fail "quiet_strict_warned: not the lines of check --strict"
fi
if [[ -s $work/quiet_strict_warned.out ]]; then
  fail "quiet_strict_warned: a summary"
fi
run quiet_rejected 1 check -q "$work/rejected.yaml"
if ! cmp -s "$work/quiet_rejected.err" "$work/check_rejected.err"; then
  fail "quiet_rejected: not the lines of check"
fi
run quiet_missing 2 check -q "$work/no-such-file.yaml"
expect_text quiet_missing "$work/quiet_missing.err" \
  "relay-config: cannot read '$work/no-such-file.yaml': No such file or directory"
run quiet_json 2 check -q --format json "$examples/relay.yaml"
expect_text quiet_json "$work/quiet_json.err" "--quiet excludes --format"

# --- check --format json -------------------------------------------------
run bad_format 2 check --format xml "$examples/relay.yaml"
# expect_json NAME FILE FILTER EXPECTED: jq's compact output of FILTER.
expect_json() {
  local got
  got=$(jq -c "$3" "$2" 2>&1)
  if [[ $got != "$4" ]]; then fail "$1: $3 is $got, expected $4"; fi
}
run json_rejected 1 check --format json "$work/forward_via.yaml"
if [[ -s $work/json_rejected.err ]]; then fail "json_rejected: stderr"; fi
j=$work/json_rejected.out
expect_json json_rejected "$j" 'keys_unsorted' \
  '["file","verdict","exit_status","fault","counts","problems","more_faults"]'
expect_json json_rejected "$j" '.file' "\"$work/forward_via.yaml\""
expect_json json_rejected "$j" '.verdict' '"rejected"'
expect_json json_rejected "$j" '.exit_status' '1'
expect_json json_rejected "$j" '.fault' '"unknown_relay_port"'
expect_json json_rejected "$j" '.counts' 'null'
expect_json json_rejected "$j" '.problems | length' '1'
expect_json json_rejected "$j" '.problems[0] | keys_unsorted' \
  '["severity","channel","message","file","line","column","hint","note","defined_at"]'
expect_json json_rejected "$j" '.problems[0].severity' '"error"'
expect_json json_rejected "$j" '.problems[0].channel' '"relay_yaml"'
expect_json json_rejected "$j" '.problems[0].message' \
  '"Unknown relay port mian"'
expect_json json_rejected "$j" '.problems[0].file' \
  "\"$work/forward_via.yaml\""
expect_json json_rejected "$j" '.problems[0].line' '3'
expect_json json_rejected "$j" '.problems[0].column' '49'
expect_json json_rejected "$j" '.problems[0].hint' \
  "\"did you mean 'main'?\""

"$tool" check --format json - <"$work/address.yaml" >"$work/json_address.out"
j=$work/json_address.out
expect_json json_address "$j" '.file' '"<stdin>"'
expect_json json_address "$j" '.fault' '"bad_value"'
expect_json json_address "$j" '[.problems[] | .channel]' \
  '["socket_address","relay_engine"]'
expect_json json_address "$j" '[.problems[] | [.severity, .line, .column, .hint]]' \
  '[["error",2,7,null],["error",2,7,null]]'
expect_json json_address "$j" '.problems[1].message' \
  "\"Refusing tcp target 'db': the address is unset.\""

printf '# nothing\n' >"$work/nothing.yaml"
run json_nothing 1 check --format json "$work/nothing.yaml"
expect_json json_nothing "$work/json_nothing.out" \
  '[.fault, .problems[0].line, .problems[0].column, .problems[0].message]' \
  '["document",null,null,"Empty configuration."]'

run json_warning 0 check --format json "$work/repeated.yaml"
j=$work/json_warning.out
expect_json json_warning "$j" '[.verdict, .exit_status, .fault]' \
  '["accepted",0,null]'
expect_json json_warning "$j" '.counts' \
  '{"relay_ports":0,"tcp_targets":1,"udp_targets":0,"thru_targets":0,"tcp_forwards":0,"udp_forwards":0,"management_interfaces":0}'
expect_json json_warning "$j" '.problems' \
  "[{\"severity\":\"warning\",\"channel\":\"relay_yaml\",\"message\":\"'tcp_targets' at line 1 is overridden by line 5\",\"file\":\"$work/repeated.yaml\",\"line\":1,\"column\":1,\"hint\":null,\"note\":null,\"defined_at\":null}]"
run json_strict 1 check --strict --format json "$work/repeated.yaml"
expect_json json_strict "$work/json_strict.out" '[.verdict, .exit_status]' \
  '["accepted",1]'
run json_example 0 check --format json "$examples/relay.yaml"
expect_json json_example "$work/json_example.out" \
  '[.verdict, .counts.relay_ports, .counts.management_interfaces, .problems]' \
  '["accepted",2,1,[]]'

# --- diff ----------------------------------------------------------------
# A stray tcp_targets section appended to a file of 20 targets: the reload
# would keep one and drop 20, named.
{
  printf 'relay_ports: {main: 127.0.0.1:0}\ntcp_targets:\n'
  for i in $(seq 1 20); do printf '  t%02d: 10.0.0.%d:80\n' "$i" "$i"; done
} >"$work/twenty.yaml"
{ cat "$work/twenty.yaml"; printf 'tcp_targets:\n  extra: 10.0.1.1:80\n'; } \
  >"$work/stray.yaml"
run diff_stray 1 diff "$work/twenty.yaml" "$work/stray.yaml"
expect_text diff_stray "$work/diff_stray.out" "tcp targets:"
expect_text diff_stray "$work/diff_stray.out" "  + extra  10.0.1.1:80"
for i in $(seq -w 1 20); do
  expect_text diff_stray "$work/diff_stray.out" "  - t$i  10.0.0.${i#0}:80"
done
expect_text diff_stray "$work/diff_stray.out" \
  "relay-config: 1 added, 0 changed, 20 removed"
expect_text diff_stray "$work/diff_stray.err" \
  "$work/stray.yaml:2:1: warning: 'tcp_targets' at line 2 is overridden by line 23"
run diff_same 0 diff "$work/twenty.yaml" "$work/twenty.yaml"
expect_text diff_same "$work/diff_same.out" "relay-config: no difference"
"$tool" diff - "$work/twenty.yaml" <"$work/twenty.yaml" >"$work/diff_stdin.out" 2>&1
status=$?
if [[ $status -ne 0 ]]; then fail "diff - FILE: exit status $status"; fi
run diff_both_stdin 2 diff - -
run diff_rejected 2 diff "$work/twenty.yaml" "$work/five.yaml"
expect_text diff_rejected "$work/diff_rejected.err" \
  "relay-config: '$work/five.yaml' was rejected; there is nothing to compare"
run diff_missing 2 diff "$work/no-such-file.yaml" "$work/twenty.yaml"
# What one reload cannot do: warned.
printf 'relay_ports: {main: 127.0.0.1:27400}\n' >"$work/port.yaml"
printf 'tcp_forwards: [{from: 127.0.0.1:27400, to: w@10.0.0.1:1}]\n' \
  >"$work/forward.yaml"
run diff_moves 1 diff "$work/port.yaml" "$work/forward.yaml"
expect_text diff_moves "$work/diff_moves.err" \
  "relay-config: warning: 127.0.0.1:27400 goes from relay port 'main' to tcp forward from 127.0.0.1:27400, which one reload cannot do"
run diff_json 1 diff --format json "$work/port.yaml" "$work/forward.yaml"
expect_json diff_json "$work/diff_json.out" \
  '[.exit_status, [.changes[] | [.kind, .name, .change, .old, .new]], (.warnings | length)]' \
  '[1,[["relay_port","main","removed","127.0.0.1:27400",null],["tcp_forward","127.0.0.1:27400","added",null,"w@10.0.0.1:1 via the ephemeral port, backlog 10"]],1]'
run diff_json_stray 1 diff --format json "$work/twenty.yaml" "$work/stray.yaml"
expect_json diff_json_stray "$work/diff_json_stray.out" \
  '[([.changes[] | select(.change == "removed")] | length), .file_warnings[0].line]' \
  '[20,2]'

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
# status shows a rejection at its place, as check does.
expect_text status_rejected "$work/status_rejected.err" \
  "$work/rejected.yaml:1:1: W relay_yaml "
expect_text status_rejected "$work/status_rejected.err" \
  "= hint: did you mean 'relay_ports'?"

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
# (binding nothing) refuses the port and the forward, each at the entry
# later in the file (the interface) and naming the other entry, and never
# says "bind failed"; status refuses the port at the same place with the
# line its failed bind logs, and the same note.  Retried on other ports if
# status meets a port taken outside.
# Whether the first lines of check's FILE1 and status's FILE2 are one
# refusal, the dry run's reason standing for the bind's.
same_refusal() {
  cmp -s <(head -1 "$1" | sed 's/claimed already by another entry (dry run)/bind failed: Address already in use/') \
    <(head -1 "$2")
}
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  cat >"$work/twice.yaml" <<EOF
relay_ports: {main: 127.0.0.1:$port}
tcp_forwards: [{from: 127.0.0.1:$port, to: web@127.0.0.1:80}]
management_interfaces: [127.0.0.1:$port]
EOF
  run check_twice 1 check "$work/twice.yaml"
  run status_twice 1 status "$work/twice.yaml"
  if same_refusal "$work/check_twice.err" "$work/status_twice.err"; then break; fi
done
expect_text check_twice "$work/check_twice.err" "$work/twice.yaml:3:25: W relay_engine "
expect_text check_twice "$work/check_twice.err" \
  "] Refusing relay port on 127.0.0.1:$port: claimed already by another entry (dry run)."
expect_lines check_twice "$work/check_twice.err" <<LINES
    3 | management_interfaces: [127.0.0.1:$port]
      |                         ^
      = note: 127.0.0.1:$port is also used by relay port 'main' at 1:21
LINES
expect_text check_twice "$work/check_twice.err" \
  "] Refusing tcp forward from 127.0.0.1:$port to 'web': claimed already by another entry (dry run)."
expect_text check_twice "$work/check_twice.err" \
  "      = note: 127.0.0.1:$port is also used by tcp forward to 'web' at 2:23"
expect_text check_twice "$work/check_twice.err" \
  "relay-config: '$work/twice.yaml' was rejected"
if grep -q 'bind failed' "$work/check_twice.err"; then
  fail "check_twice: a dry run says 'bind failed'"
fi
expect_text status_twice "$work/status_twice.err" \
  "      = note: 127.0.0.1:$port is also used by relay port 'main' at 1:21"
if ! same_refusal "$work/check_twice.err" "$work/status_twice.err"; then
  fail "check_twice: check and status refused otherwise"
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
  if wait_for_text "$work/reload.out" "relay-config: reloaded '$work/reload.yaml' (sha256 "; then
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

  # A misspelt section is shown at its place, with a hint.
  printf 'tcp_targets: {db: 127.0.0.1:5433}\ntcp_target: {x: 1.2.3.4:5}\n' \
    >"$work/reload.yaml"
  kill -HUP "$server_pid"
  for _ in $(seq 100); do
    (($(grep -c "configuration is kept" "$work/reload.err") >= 2)) && break
    sleep 0.1
  done
  expect_text typo_reload "$work/reload.err" \
    "$work/reload.yaml:2:1: W relay_yaml "
  expect_text typo_reload "$work/reload.err" \
    "= hint: did you mean 'tcp_targets'?"
  if (($(grep -c "configuration is kept" "$work/reload.err") != 2)); then
    fail "typo_reload: not rejected"
  fi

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

finish relay-config
