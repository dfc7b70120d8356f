#!/usr/bin/env bash
# reload_memory.sh RELAY_CONFIG [CYCLES]: the resident memory of
# `relay-config serve` after each of CYCLES (3) cycles of a reload to a
# 50 MB file (1.9 million targets) followed by a reload to a small one.
# The memory that the large file took should go back to the system.
# SERVE_OPTIONS (default "--settle-time 0") are given to serve.
set -euo pipefail
tool=$1
cycles=${2:-3}
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

printf 'tcp_targets: {db: 127.0.0.1:1}\nmanagement_interfaces: [127.0.0.1:0]\n' \
  >"$work/small.yaml"
{
  echo 'management_interfaces: [127.0.0.1:0]'
  echo 'tcp_targets:'
  seq 1900000 | awk '{printf "  t%d: 127.0.0.1:%d\n", $1, 1 + $1 % 60000}'
} >"$work/big.yaml"
cp "$work/small.yaml" "$work/live.yaml"
# shellcheck disable=SC2086
"$tool" serve ${SERVE_OPTIONS---settle-time 0} "$work/live.yaml" \
  >"$work/out" 2>"$work/err" &
pid=$!
sleep 0.5
rss() { awk '/^VmRSS/ {printf "%.1f MiB\n", $2 / 1024}' "/proc/$pid/status"; }
echo "big file: $(du -m "$work/big.yaml" | cut -f1) MB; after the start: $(rss)"
reloads=0
for cycle in $(seq "$cycles"); do
  for file in big small; do
    cp "$work/$file.yaml" "$work/live.yaml"
    kill -HUP "$pid"
    reloads=$((reloads + 1))
    until (($(grep -c 'reloaded' "$work/out") >= reloads)); do sleep 0.2; done
  done
  sleep 1  # the reload's end (and its trim) follows its line
  echo "after cycle $cycle (50 MB reload, then a small one): $(rss)"
done
