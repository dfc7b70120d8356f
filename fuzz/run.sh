#!/bin/bash
# Builds one of the fuzzers and runs it for a bounded time.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET]   (default 60, config_fuzzer)
# TARGET: config_fuzzer (the reader and the engine) or parser_diff_fuzzer
# (libyaml's reading against yaml-cpp's).
# Environment: RELAY_FUZZ_BUILD_DIR (default build-fuzz under the source
# root), RELAY_FUZZ_JOBS (parallel fuzzing jobs, default 1).
# Exits non-zero on any crash, leak, sanitizer report, timeout or broken
# invariant; the failing input is left in the build dir as crash-*, leak-*
# or timeout-*.

set -euo pipefail
seconds=${1:-60}
target=${2:-config_fuzzer}
case $target in
  config_fuzzer | parser_diff_fuzzer) ;;
  *) echo "fuzz/run.sh: unknown target $target" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RELAY_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${RELAY_FUZZ_JOBS:-1}
case $build in /*) ;; *) build=$root/$build ;; esac

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRELAY_BUILD_FUZZERS=ON -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_TOOLS=OFF \
  -DRELAY_BUILD_EXAMPLES=OFF -DRELAY_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 2; }
ninja -C "$build" -j2 "$target"

# Work on a copy so that the seeds in the repository stay small.
corpus=$build/${target}_corpus
mkdir -p "$corpus"
cp -n "$root"/fuzz/corpus/* "$corpus"/

parallel=()
if [[ $jobs -gt 1 ]]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi

cd "$build"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
"./fuzz/$target" "$corpus" \
  -dict="$root/fuzz/yaml.dict" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -timeout=10 \
  "${parallel[@]}" -print_final_stats=1
