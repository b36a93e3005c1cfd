#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs them, JOBS at a time, each on a fresh copy of its seed corpus.
# A target that crashes or breaks one of its checks fails the run; the input that did it stays
# in build/fuzz/artifacts, and the log names it.
#
#   fuzz/run.sh                 every target
#   fuzz/run.sh fuzz_cnf_ini    only the ones named
# The whole search takes about FUZZ_SECONDS (default 240) of wall time whatever the machine:
# the targets share JOBS x FUZZ_SECONDS of fuzzing time, and a target also stops at its number
# of runs. FUZZ_RUNS_SCALE multiplies both (e.g. 10 for a longer local search).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=build/fuzz
JOBS=${JOBS:-$(nproc)}
SCALE=${FUZZ_RUNS_SCALE:-1}
SECONDS_TOTAL=$(( ${FUZZ_SECONDS:-240} * SCALE ))

# target, runs: the runs bound a target on a fast machine, the time share on a slow one.
TARGETS=(
  fuzz_meter_reply 400000
  fuzz_answer_judge 100000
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
  fuzz_value_files 3000
  fuzz_gsm_dialogue 30000
  fuzz_reserve_ini 30000
  fuzz_conf_dev_ini 30000
  fuzz_remote_answers 150000
  fuzz_opc_da_names 60000
  fuzz_hda_browse_filters 200000
)

export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DORV_BUILD_FUZZERS=ON -DORV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

wanted=("$@")
chosen=()
for ((i = 0; i < ${#TARGETS[@]}; i += 2)); do
  name=${TARGETS[i]}
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if [ ! -x "$BUILD/fuzz/$name" ]; then
    echo "== $name: not built (its library is not part of this tree)"
    continue
  fi
  chosen+=("$name" "$((TARGETS[i + 1] * SCALE))")
done
count=$((${#chosen[@]} / 2))
((count)) || { echo "no fuzz target to run"; exit 0; }
# Each target's share of the time: the targets run JOBS at a time in waves.
waves=$(( (count + JOBS - 1) / JOBS ))
share=$(( SECONDS_TOTAL / waves ))
((share >= 5)) || share=5

run_one() {
  local name=$1 runs=$2
  local work="$BUILD/corpus-run/$name" log="$BUILD/artifacts/$name.log"
  rm -rf "$work" && mkdir -p "$work" && cp "fuzz/corpus/$name"/* "$work/"
  local args=(-runs="$runs" -max_total_time="$share" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$ROOT/$BUILD/artifacts/$name-")
  [ -f "fuzz/dict/$name.dict" ] && args+=(-dict="fuzz/dict/$name.dict")
  if "$BUILD/fuzz/$name" "${args[@]}" "$work" >"$log" 2>&1; then
    echo "== $name: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr '\n' ' ')"
  else
    tail -n 60 "$log"
    echo "== $name FAILED (whole log: $log)"
    grep -E 'Test unit written to' "$log" || true
    touch "$BUILD/artifacts/$name.failed"
  fi
}

mkdir -p "$BUILD/artifacts"
rm -f "$BUILD"/artifacts/*.failed
echo "== $count fuzz targets, $JOBS at a time, up to ${share} s each"
running=0
for ((i = 0; i < ${#chosen[@]}; i += 2)); do
  run_one "${chosen[i]}" "${chosen[i + 1]}" &
  running=$((running + 1))
  if ((running >= JOBS)); then wait -n || true; running=$((running - 1)); fi
done
wait

failed=()
for f in "$BUILD"/artifacts/*.failed; do
  [ -e "$f" ] && failed+=("$(basename "$f" .failed)")
done
if ((${#failed[@]})); then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz targets passed"
