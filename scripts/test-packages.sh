#!/usr/bin/env bash
# test-packages.sh: builds the Debian packages from this tree with
# dpkg-buildpackage, installs them with apt, and uses them as an operator
# and a library user would: the tool, its manual pages, its completion and
# units, the libraries' dependencies, and a program built against the -dev
# package through CMake and through pkg-config.  lintian must find no error.
#
#   scripts/test-packages.sh --install-here [--check]
#     --install-here   required: yes, install the packages into this system
#     --check          also run the test suite inside the package build
#
# It installs packages into the system it runs on, so it runs as root on a
# system made for it: scripts/test-packages-fresh.sh runs it in a fresh
# Debian 12 root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=nocheck
here=false
for arg in "$@"; do
  case $arg in
    --check) check="" ;;
    --install-here) here=true ;;
    *) echo "test-packages: unknown option $arg" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "test-packages: run as root" >&2; exit 2; }
if ! $here; then
  echo "test-packages: this installs the packages into this system; run" \
    "scripts/test-packages-fresh.sh, or pass --install-here on a system" \
    "made for it" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n--- %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
fail() { echo "test-packages: FAIL: $*" >&2; exit 1; }

step "build dependencies"
"$root/scripts/install-deps.sh" --packaging

step "dpkg-buildpackage -b -us -uc"
# In a copy, so that the packages and the build's leftovers stay out of the
# tree.
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
source_dir="$work/relay-configuration-$version"
mkdir "$source_dir"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./obj-\* \
  --exclude=node_modules -cf - . | tar -C "$source_dir" -xf -
(cd "$source_dir" &&
  DEB_BUILD_OPTIONS="$check parallel=$(nproc)" dpkg-buildpackage -b -us -uc \
    >"$work/build.log" 2>&1) || { tail -n 40 "$work/build.log" >&2; fail "the package build failed"; }
ls "$work"/*.deb

step "lintian"
# Errors fail; warnings are printed.
lintian --fail-on error --pedantic "$work"/*.changes ||
  fail "lintian reports errors"

step "apt-get install ./*.deb"
(cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall ./*.deb \
  >"$work/install.log" 2>&1) || { tail -n 20 "$work/install.log" >&2; fail "apt-get install"; }

step "the tool"
got=$(relay-config --version)
[[ $got == "relay-config $version" ]] || fail "--version says '$got', the package is $version"
example=/usr/share/doc/relay-config/examples/relay.yaml
out=$(relay-config check -q "$example" 2>&1) || fail "check -q $example: exit $?"
[[ -z $out ]] || fail "check -q printed: $out"
id relay-config >/dev/null || fail "no user relay-config"
runuser -u relay-config -- relay-config check --strict -q "$example" ||
  fail "the user relay-config cannot check the example"
[[ -d /etc/relay-config ]] || fail "no /etc/relay-config"

step "manual pages"
# expect_page SECTION NAME HEAD: man shows the page, its NAME line HEAD (one
# space between words).
expect_page() {
  MANWIDTH=80 man -P cat "$1" "$2" >"$work/man.txt" 2>&1
  # (grep reads to the end: with pipefail, a writer cut short by grep -q
  # would fail the pipe.)
  if ! tr -s ' ' <"$work/man.txt" | grep -F -- " $3" >/dev/null; then
    head -n 20 "$work/man.txt" >&2
    fail "man $1 $2 shows no page"
  fi
}
expect_page 1 relay-config "relay-config - check, inspect or serve a relay"
expect_page 5 relay-config.yaml "relay-config.yaml - a relay node's configuration file"

step "libraries"
for file in /usr/bin/relay-config /usr/lib/*/librelay_configuration_*.so.1; do
  ldd "$file" >"$work/ldd" || fail "ldd $file"
  if grep 'not found' "$work/ldd"; then fail "$file misses a library"; fi
  if readelf -d "$file" | grep -E 'R(UN)?PATH'; then fail "$file has a search path"; fi
done

step "a program against the -dev package"
cmake -S "$root/examples/consumer" -B "$work/cmake-consumer" -G Ninja >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/consumer" | grep '"db": "10.0.0.5:5432"' >/dev/null ||
  fail "the consumer built with find_package"
g++ -std=c++17 "$root/examples/consumer/consumer.cc" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs relay_configuration)
"$work/pc-consumer" | grep '"db": "10.0.0.5:5432"' >/dev/null ||
  fail "the consumer built with pkg-config"

step "bash completion"
# As an interactive shell loads it: bash-completion finds the file by the
# command's name.
got=$(bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader relay-config
  COMP_WORDS=(relay-config ch) COMP_CWORD=1 COMP_LINE="relay-config ch"
  COMP_POINT=${#COMP_LINE}
  $(complete -p relay-config | sed "s/.*-F \([^ ]*\) .*/\1/") relay-config ch relay-config
  echo "${COMPREPLY[*]}"')
[[ $got == check ]] || fail "relay-config ch completes to '$got'"

step "systemd units"
systemd-analyze verify /lib/systemd/system/relay-config.service \
  /lib/systemd/system/relay-config@.service ||
  fail "systemd-analyze verify"

echo "test-packages: the packages build, install and work"
