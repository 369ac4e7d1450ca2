#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, end-to-end tests in network
# namespaces (as root), and the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
if [ -x fuzz/run.sh ]; then
  fuzz/run.sh
fi
