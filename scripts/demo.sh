#!/usr/bin/env bash
# Builds tervalin and shows its usage (the emulated path comes with the lab).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tervalin
./build/tervalin || true
