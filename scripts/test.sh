#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install.sh

JOBS=$(nproc)
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/linux -j "$JOBS"
ctest --test-dir build/linux --output-on-failure -j "$JOBS" --timeout 300
