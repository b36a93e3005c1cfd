#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install.sh

JOBS=$(nproc)
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/linux -j "$JOBS"
ctest --test-dir build/linux --output-on-failure -j "$JOBS" --timeout 300

# ThreadSanitizer: the polling engine and the core tables it shares with other threads.
TSAN_TESTS=(core/core_tests core/polling/polling_tests core/polling/polling_sim_tests)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE_THREAD=ON -DORV_BUILD_BENCHMARKS=OFF
cmake --build build/tsan -j "$JOBS" --target "${TSAN_TESTS[@]##*/}"
for t in "${TSAN_TESTS[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/$t"
done
