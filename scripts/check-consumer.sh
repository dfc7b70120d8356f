#!/usr/bin/env bash
# check-consumer.sh BUILD_DIR: installs the build into a scratch prefix and
# builds and runs a tiny program against it, once through the CMake package
# and once through pkg-config.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
cmake -S "$root/examples/consumer" -B "$scratch/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-build"
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/cmake-build/consumer"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
g++ -std=c++17 "$root/examples/consumer/consumer.cc" -o "$scratch/pc-consumer" \
  $(pkg-config --cflags --libs relay_configuration)
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/pc-consumer"
echo "consumer: built and ran against the installed package"
