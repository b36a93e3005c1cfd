#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install.sh

JOBS=$(nproc)
# Compiler cache keyed on paths below the checkout, so a fresh clone elsewhere reuses it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# Line tables are all a failing test's stack needs; full debug information takes a third of the
# build's time. The sanitizer builds are optimised less, as their runtimes advise. Each program's
# sources are compiled eight at a time as one unit, so the heavy headers are read once per eight.
UNITY=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
LINE_TABLES=("${UNITY[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
SANITIZER_FLAGS=("${UNITY[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
cmake -S . -B build/linux -G Ninja "${LINE_TABLES[@]}"
cmake --build build/linux -j "$JOBS"
# Alone on the machine: some of them time real exchanges with simulated meters and modems.
ctest --test-dir build/linux --output-on-failure -j "$JOBS" --timeout 300

# Windows build (mingw-w64), its tests under wine in a prefix of its own. One wineserver is kept
# for the whole run, so no test pays wine's start-up; it is ended however the run ends.
cmake -S . -B build/windows -G Ninja "${LINE_TABLES[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw.cmake
cmake --build build/windows -j "$JOBS"
# No .NET or HTML engine is wanted: the prefix must not try to fetch them.
export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w  # wineboot returns before the prefix is ready
WINDOWS_TESTS=
trap '[ -n "$WINDOWS_TESTS" ] && kill "$WINDOWS_TESTS" 2>/dev/null; wineserver -k 2>/dev/null || true' EXIT
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1
# The Windows tests mostly wait, on wine and on each other (one local COM server at a time), so
# they run beside the ThreadSanitizer build and runs and the fuzz step; their report follows at the end.
ctest --test-dir build/windows --output-on-failure -j "$JOBS" --timeout 300 >build/windows/tests.log 2>&1 &
WINDOWS_TESTS=$!

# ThreadSanitizer: everything where threads meet — the tables, the polling engine, the line
# transports, the OPC UA server and its binding, the web server, the service, the Windows
# program's values handed to its main thread, and the history server objects.
TSAN_TESTS=(core/core_tests core/polling/polling_tests core/polling/polling_sim_tests core/protocol/protocol_line_tests
            opcua/opcua_tests core/opcua_binding/opcua_binding_tests core/web/web_tests linux_service/service_tests
            windows_app/app_program_tests opc_hda/server/tests/hda_server_tests
            core/reserve/reserve_tests core/reserve/reserve_polling_tests core/channels/channels_tests core/channels/channels_line_tests
            tools/gsm_modem_sim/gsm_modem_sim_tests core/polling/polling_line_kinds_tests core/polling/polling_late_answer_tests)
cmake -S . -B build/tsan -G Ninja "${SANITIZER_FLAGS[@]}" -DORV_SANITIZE_THREAD=ON -DORV_BUILD_BENCHMARKS=OFF
cmake --build build/tsan -j "$JOBS" --target "${TSAN_TESTS[@]##*/}"
# The programs run JOBS at a time, each with its own log, shown whole when it fails.
rm -rf build/tsan/logs && mkdir -p build/tsan/logs
run_tsan() {
  local name=${1##*/}
  local log="build/tsan/logs/$name.log"
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build/tsan/$1" >"$log" 2>&1; then
    echo "tsan: $name: $(grep -E '^\[  PASSED  \]' "$log" || echo passed)"
  else
    cat "$log"
    echo "tsan: $name FAILED"
    touch "build/tsan/logs/$name.failed"
  fi
}
TSAN_RUNS=()
for t in "${TSAN_TESTS[@]}"; do
  while (( $(jobs -rp | grep -cvx "$WINDOWS_TESTS") >= JOBS )); do wait -n || true; done
  run_tsan "$t" &
  TSAN_RUNS+=($!)
done
wait "${TSAN_RUNS[@]}"
if compgen -G "build/tsan/logs/*.failed" >/dev/null; then
  echo "ThreadSanitizer runs failed: $(cd build/tsan/logs && ls ./*.failed | sed 's|^./||; s|.failed$||' | tr '\n' ' ')"
  exit 1
fi

# Fuzz targets of every parser of outside input, for a fixed time in all (fuzz/run.sh).
JOBS="$JOBS" ./fuzz/run.sh

status=0
wait "$WINDOWS_TESTS" || status=$?
WINDOWS_TESTS=
cat build/windows/tests.log
exit "$status"
