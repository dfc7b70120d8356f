#!/bin/bash
# Tests what the packages ship beside the tool, from the build tree: the
# manual pages format without a warning, systemd accepts both units, and the
# bash completion completes commands, options, option values and files.
#
# Usage: dist_test.sh BUILD_DIST_DIR SOURCE_DIST_DIR RELAY_CONFIG

set -u
built=$(realpath "$1")
source_dir=$(realpath "$2")
tool=$(realpath "$3")
work=$(mktemp -d)
failures=0
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- manual pages ----------------------------------------------------------
# As lintian formats them: any warning of groff or man fails.
for page in "$built"/relay-config.1 "$built"/relay-config.yaml.5; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
done
# Every command and option of the tool is in the page.
text=$(MANWIDTH=200 man -P cat -l "$built/relay-config.1" 2>/dev/null)
for command in $("$tool" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z]*\) .*/\1/p'); do
  grep -q -- "relay-config $command" <<<"$text" || fail "man page: no command $command"
  for option in $("$tool" "$command" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "man page: no $command $option"
  done
done

# --- systemd units -----------------------------------------------------------
# The units name the installed tool; here they run the built one.
for unit in relay-config.service relay-config@.service; do
  sed "s|^\(Exec[A-Za-z]*=\)[^ ]*/relay-config |\1$tool |" "$built/$unit" \
    >"$work/$unit"
done
if ! out=$(systemd-analyze verify --man=no "$work/relay-config.service" \
  "$work/relay-config@.service" 2>&1); then
  fail "systemd-analyze verify: $out"
fi
grep -q "^ExecStartPre=$tool check --strict -q " "$work/relay-config.service" ||
  fail "relay-config.service: its start does not check the file first"

# --- bash completion -------------------------------------------------------
# complete WORDS...: what the completion offers for the last word, sorted,
# one line.
complete_words() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    PATH=$(dirname "$0"):$PATH
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _relay_config relay-config "${COMP_WORDS[COMP_CWORD]}" \
      "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' "$tool" "$source_dir/bash-completion/relay-config" "$@"
}
mkdir "$work/files" && touch "$work/files/relay.yaml" "$work/files/other.yaml"
cd "$work/files" || exit 1
# Rows: the words typed (the last one being completed, "" for none)|offered.
while IFS='|' read -r typed offered; do
  eval "words=($typed)"
  got=$(complete_words relay-config "${words[@]}")
  [[ $got == "$offered" ]] || fail "completing '$typed': '$got', expected '$offered'"
done <<'ROWS'
ch|check 
s|serve status 
""|check diff fleet publish serve status 
--|--help --version 
check --|--format --help --max-file-size --quiet --strict 
check --st|--strict 
serve --|--cacert --cache --cert --etcd --help --key --key-file --max-file-size --node --password-file --settle-time --strict --user --watch 
check --format ""|json text 
check --format j|json 
check re|relay.yaml 
check --strict ""|other.yaml relay.yaml 
status o|other.yaml 
--version ch|check 
ROWS

if ((failures != 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all dist checks passed"
