#!/usr/bin/env bash
# Builds Tolva from scratch and runs the whole suite twice: a gcc build with
# warnings as errors, then a clang build under AddressSanitizer and UBSan
# that also fuzzes each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export LC_ALL=C.UTF-8
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_build() {
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DTOLVA_WERROR=ON -DTOLVA_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

echo "== release build (gcc) =="
run_build build/test-release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTOLVA_BUILD_BENCH=ON

echo "== sanitizer build (clang, ASan + UBSan, bounded fuzzing) =="
run_build build/test-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVA_SANITIZE=ON -DTOLVA_BUILD_FUZZ=ON -DTOLVA_BUILD_BENCH=OFF

echo "== all tests passed in both builds =="
