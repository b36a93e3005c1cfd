#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a fixed number of runs on a fresh copy of its seed corpus.
# A target that crashes or breaks one of its checks fails the run; the input that did it stays
# in build/fuzz/artifacts, and the log names it.
#
#   fuzz/run.sh                 every target
#   fuzz/run.sh fuzz_cnf_ini    only the ones named
# FUZZ_RUNS_SCALE multiplies the runs (e.g. 10 for a longer local search).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=build/fuzz
JOBS=${JOBS:-$(nproc)}
SCALE=${FUZZ_RUNS_SCALE:-1}

# target, runs: each takes some 10 to 30 seconds on one core of a small machine.
TARGETS=(
  fuzz_meter_reply 400000
  fuzz_cnf_ini 10000
  fuzz_meter_list 60000
  fuzz_ua_services 20000
  fuzz_ua_codec 300000
  fuzz_ua_transport 8000
  fuzz_http_access 3000
  fuzz_archive_replies 1500
  fuzz_hda_relative_time 100000
  fuzz_hda_csv_rows 200000
  fuzz_hda_item 3000
  fuzz_gateway_packets 200000
  fuzz_reserve_lines 200000
  fuzz_gsm_list 100000
  fuzz_poll_groups 60000
  fuzz_hda_config 20000
  fuzz_opc_da_names 60000
  fuzz_hda_browse_filters 200000
)

export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_FUZZERS=ON -DORV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

wanted=("$@")
failed=()
mkdir -p "$BUILD/artifacts"
for ((i = 0; i < ${#TARGETS[@]}; i += 2)); do
  name=${TARGETS[i]} runs=$((TARGETS[i + 1] * SCALE))
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if [ ! -x "$BUILD/fuzz/$name" ]; then
    echo "== $name: not built (its library is not part of this tree)"
    continue
  fi
  work="$BUILD/corpus-run/$name"
  rm -rf "$work" && mkdir -p "$work" && cp "fuzz/corpus/$name"/* "$work/"
  args=(-runs="$runs" -max_total_time=$((300 * SCALE)) -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$ROOT/$BUILD/artifacts/$name-")
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  echo "== $name: $runs runs"
  log="$BUILD/artifacts/$name.log"
  if "$BUILD/fuzz/$name" "${args[@]}" "$work" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr '\n' ' '
    echo
  else
    tail -n 60 "$log"
    echo "== $name FAILED (whole log: $log)"
    grep -E 'Test unit written to' "$log" || true
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz targets passed"
