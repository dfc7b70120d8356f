#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests, the
# benchmarks and the fuzzer need and this machine lacks.  Idempotent: a
# machine that has everything is left alone (no apt-get update).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libyaml-cpp-dev libyaml-dev libpcre3-dev libboost1.81-dev libboost-url1.81-dev
  libcli11-dev nlohmann-json3-dev libssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev jq
  # The tests of the manual pages, the systemd units and the completion, and
  # the notification socket that the tool's test listens on.
  man-db systemd bash-completion python3
)
# The Debian package build and its checks (scripts/test-packages.sh).
if [[ "${1:-}" == "--packaging" ]]; then
  packages+=(dpkg-dev debhelper lintian)
fi
# Extras for CI and the end-to-end test: clang's libFuzzer, a browser.
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang libclang-rt-14-dev chromium wrk)
  # The etcd source's tests run a real etcd, set it up with etcdctl and
  # make their TLS certificates with openssl.
  packages+=(etcd-server etcd-client openssl)
  # The machine image ships its own Node.js; Debian's would conflict.
  command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
