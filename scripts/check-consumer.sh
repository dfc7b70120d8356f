#!/usr/bin/env bash
# check-consumer.sh BUILD_DIR: installs the build into a scratch prefix and
# builds and runs a tiny program against it, once through the CMake package
# and once through pkg-config, then runs the installed relay-config.
# Nothing runs with LD_LIBRARY_PATH: the programs find the prefix's libraries
# through their own search path, the way a user's program and tool do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# Every installed file finds this project's libraries by itself: the tool
# through its bin/ -> lib/ path, each library beside itself.
pc_file=$(find "$prefix" -name relay_configuration.pc -print -quit)
export PKG_CONFIG_PATH=$(dirname "$pc_file")
libdir=$(realpath "$(pkg-config --variable=libdir relay_configuration)")
for file in "$prefix/bin/relay-config" "$libdir"/lib*.so.*.*; do
  if ! env -i ldd "$file" >"$scratch/ldd" || grep 'not found' "$scratch/ldd"; then
    echo "consumer: $file does not find its libraries" >&2
    exit 1
  fi
done

# The library's own headers stay out of the package: a program reaches a
# configuration only through the public ones.
for header in relay/relay_configuration_internal.h relay/relay_configuration_view.h \
  relay/placement.h relay/replacement.h platform/relay/address_claims.h \
  platform/relay/socket_util.h platform/relay/status_pairs.h; do
  if [ -n "$(find "$prefix" -path "*/$header" -print -quit)" ]; then
    echo "consumer: the internal header $header is installed" >&2
    exit 1
  fi
done

# CMake's build tree search path names the prefix's library directory.
cmake -S "$root/examples/consumer" -B "$scratch/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build"
env -i "$scratch/cmake-build/consumer"
env -i "$scratch/cmake-build/fleet_consumer"

g++ -std=c++17 "$root/examples/consumer/consumer.cc" -o "$scratch/pc-consumer" \
  $(pkg-config --cflags --libs relay_configuration) -Wl,-rpath,"$libdir"
env -i "$scratch/pc-consumer"
g++ -std=c++17 "$root/examples/consumer/fleet_consumer.cc" \
  -o "$scratch/pc-fleet-consumer" \
  $(pkg-config --cflags --libs relay_etcd_source) -Wl,-rpath,"$libdir"
env -i "$scratch/pc-fleet-consumer"

env -i "$prefix/bin/relay-config" check "$root/examples/relay.yaml"
echo "consumer: built and ran against the installed package"
