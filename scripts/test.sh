#!/usr/bin/env bash
# Builds everything and runs every test: unit tests and end-to-end tests in
# network namespaces (as root), then the same again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzzers for a
# bounded time (the ctest test "fuzz", with the clang++ CMake found; run once,
# after the rest, and skipped when there is no such compiler). Tests that
# cannot run here (not root, a tool or kernel feature missing) are reported
# as skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -LE fuzz

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVALIN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
# The lab's link emulator is the lab's clock: its optimised build from the
# first stage times the packets here too, since the sanitizers slow it and
# its timing is what the end-to-end tests measure against. Its packet
# reading is still checked under the sanitizers by its own unit test.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LINKEMU="$PWD/build/lab/tervalin-linkemu" ctest --test-dir build-asan --output-on-failure

ctest --test-dir build --output-on-failure -L fuzz
