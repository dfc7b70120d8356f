#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest, the
# end-to-end browser test included.
#   scripts/test.sh                      the plain build, in build/
#   scripts/test.sh --sanitize address   AddressSanitizer + UBSan, build-asan/
#   scripts/test.sh --sanitize thread    ThreadSanitizer, build-tsan/ (the
#                                        concurrent tests only)
#   scripts/test.sh --thread-safety      builds everything with clang and
#                                        -Wthread-safety -Werror, in
#                                        build-tsa/: the locking that the
#                                        annotations describe is checked
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitize=""
if [[ "${1:-}" == "--sanitize" ]]; then sanitize=${2:?address or thread}; fi
if [[ "${1:-}" == "--thread-safety" ]]; then sanitize=thread-safety; fi

"$root/scripts/install-deps.sh" --all

case "$sanitize" in
  "")
    "$root/scripts/build.sh" "$root/build" -DRELAY_BUILD_E2E=ON
    cd "$root/build" && ctest --output-on-failure -j 2
    ;;
  address)
    "$root/scripts/build.sh" "$root/build-asan" -DRELAY_SANITIZE=address \
      -DCMAKE_BUILD_TYPE=Debug -DRELAY_BUILD_EXAMPLES=OFF
    cd "$root/build-asan"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j 2
    ;;
  thread)
    "$root/scripts/build.sh" "$root/build-tsan" -DRELAY_SANITIZE=thread \
      -DRELAY_BUILD_EXAMPLES=OFF -DRELAY_BUILD_TOOLS=OFF
    cd "$root/build-tsan"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --output-on-failure -j 2 -R 'Concurren|Http|Management|Logging|Etcd'
    ;;
  thread-safety)
    CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-tsa" \
      -DCMAKE_BUILD_TYPE=Debug -DRELAY_BUILD_BENCHMARKS=ON \
      "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror"
    cd "$root/build-tsa" && ctest --output-on-failure -R locking_checked
    ;;
  *) echo "test.sh: --sanitize takes address or thread" >&2; exit 2 ;;
esac
