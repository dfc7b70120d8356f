#!/bin/bash
# relay-config against hostile input: names that hold control characters,
# arguments that are not files.  Nothing a terminal would obey reaches it.
#
# Usage: hostile_input_test.sh RELAY_CONFIG

set -u
tool=$1
work=$(mktemp -d)
source "$(dirname "$0")/test_helpers.sh"

# no_raw_control NAME: neither output of NAME holds an ESC, BEL or CR.
no_raw_control() {
  if grep -q $'[\x1b\x07\r]' "$work/$1.out" "$work/$1.err"; then
    fail "$1: a raw control character"
    cat -A "$work/$1.err" | sed 's/^/  | /' >&2
  fi
}

red=$'\e[31m'
printf 'host_name: [a]\n' >"$work/${red}bad"$'\n'".yaml"
printf 'host_name: a\n' >"$work/${red}ok"$'\a'".yaml"
shown="$work/\\x1b[31m"

# NAME|STATUS|EXPECTED TEXT (fixed, in standard error unless it says out:)|
# the arguments, eval'd (each row is a command line).
while IFS='|' read -r name status text args; do
  eval "run $name $status $args"
  stream=err
  if [[ $text == out:* ]]; then stream=out text=${text#out:}; fi
  expect_text "$name" "$work/$name.$stream" "${text//@/$shown}"
  no_raw_control "$name"
done <<'ROWS'
check_place|1|@bad\n.yaml:1:12: W relay_yaml |check "$work/${red}bad"$'\n'".yaml"
check_rejected|1|relay-config: '@bad\n.yaml' was rejected|check "$work/${red}bad"$'\n'".yaml"
check_quiet|1|relay-config: '@bad\n.yaml' was rejected|check -q "$work/${red}bad"$'\n'".yaml"
check_accepted|0|out:@ok\x07.yaml: accepted; it would set up:|check "$work/${red}ok"$'\a'".yaml"
check_missing|2|relay-config: cannot read '@nope': No such file or directory|check "$work/${red}nope"
status_missing|2|relay-config: cannot read '@nope': No such file or directory|status "$work/${red}nope"
diff_missing|2|relay-config: cannot read '@nope': No such file or directory|diff "$work/${red}ok"$'\a'".yaml" "$work/${red}nope"
diff_rejected|2|relay-config: '@bad\n.yaml' was rejected|diff "$work/${red}ok"$'\a'".yaml" "$work/${red}bad"$'\n'".yaml"
unknown_command|2|relay-config: unknown command 'ch\x1b[31mek'|$'ch\e[31mek' x
extra_argument|2|The following argument was not expected: \x1b[31mmore|check "$work/${red}ok"$'\a'".yaml" "${red}more"
bad_format|2|--format: \x1b[2J not in {text,json}|check --format $'\e[2J' "$work/${red}ok"$'\a'".yaml"
ROWS

# JSON carries the name as it is, in JSON's own escapes.
run check_json 1 check --format json "$work/${red}bad"$'\n'".yaml"
expect_text check_json "$work/check_json.out" \
  "\"file\": \"$work/\\u001b[31mbad\\n.yaml\""

# What is not a regular file is refused at once, and says what it is.
mkfifo "$work/fifo"
while IFS='|' read -r name path what; do
  run "$name" 2 check "$path"
  expect_text "$name" "$work/$name.err" \
    "relay-config: cannot read '$path': $what"
done <<ROWS
fifo|$work/fifo|it is a FIFO, not a regular file
device|/dev/zero|it is a character device, not a regular file
directory|$work|it is a directory, not a regular file
ROWS

finish hostile_input
