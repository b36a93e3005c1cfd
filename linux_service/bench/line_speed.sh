#!/usr/bin/env bash
# Exchanges per second of the service on one TCP line of three meters (12 parameters each), for
# several builds side by side: meters answering at once, 38-42 ms, 20-60 ms and 20-400 ms after
# each request, with no fault and with meter 1 refusing one parameter with a status byte. Then
# the faults of real lines (service_bench --fault), each beside the same line without it: one
# parameter answered one byte short, noise before 10 % of answers, answers split 5-40 ms apart,
# 2.5 % of answers lost (on a 20-60 ms line), a meter slow only at first, delays 30 -> 250 -> 30 ms
# (on a 30 ms line). The runs of one case go at the same time, each against meters of its own,
# so a busy machine slows them alike. The first build is the base of the ratios.
# With -b, every core of the machine spins for the whole of each case (a busy host), the
# spinning loops ending with the case at the latest.
# With -c instead: the service's CPU per exchange against the floor (service_bench's minimal
# poller, measured in the same windows) at 1 x 20, 10 x 20 and 50 x 20 meters of 100 parameters
# answering at once, one build after the other.
#
#   linux_service/bench/line_speed.sh [-c] [-b] [-a | -f] [-s SECONDS] BUILD_DIR...
#   (-a: the answer-time cases only, -f: the fault cases only; service_bench of build/linux
#   drives every build's orvantad)
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_CASE=70
CPU=0 BUSY=0 SPEED=1 FAULTS=1
while [ $# -gt 0 ]; do
  case "$1" in
    -c) CPU=1; SECONDS_PER_CASE=30; shift ;;
    -b) BUSY=1; shift ;;
    -a) FAULTS=0; shift ;;
    -f) SPEED=0; shift ;;
    -s) SECONDS_PER_CASE=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [-c] [-b] [-a | -f] [-s SECONDS] BUILD_DIR..." >&2; exit 2; }
BENCH=${BENCH:-build/linux/linux_service/service_bench}
[ -x "$BENCH" ] || { echo "line_speed: build service_bench first" >&2; exit 1; }
OUT=$(mktemp -d "${TMPDIR:-/tmp}/line_speed.XXXXXX")
SPINNERS=()
busy_stop() {
  for p in "${SPINNERS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SPINNERS[@]}"; do wait "$p" 2>/dev/null || true; done
  SPINNERS=()
}
trap 'busy_stop; rm -rf "$OUT"' EXIT
# One spinning loop per core, each ending by itself after the case's time and a margin.
busy_start() {
  [ "$BUSY" = 1 ] || return 0
  for _ in $(seq "$(nproc)"); do
    bash -c "while [ \$SECONDS -lt $((SECONDS_PER_CASE + 40)) ]; do :; done" &
    SPINNERS+=($!)
  done
}
[ "$BUSY" = 1 ] && echo "busy host: $(nproc) spinning loops during each case"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

name() { basename "$(realpath "$(dirname "$1")/..")" | cut -c1-14; }
rate() { sed -n 's/^service (OPC UA off): \([0-9.]*\) exchanges\/s.*/\1/p' "$1"; }
if [ "$CPU" = 1 ]; then
  printf '%-10s %-14s %10s %12s %12s %8s\n' meters build "exch/s" "µs/exch" "floor µs" "x floor"
  for lines in 1 10 50; do
    for b in "$@"; do
      busy_start
      "$BENCH" "$lines" 20 100 "$SECONDS_PER_CASE" 10 --opcua off --service "$b" >"$OUT/cpu.txt" 2>&1 || true
      busy_stop
      sed -n 's/^service (OPC UA off): \([0-9.]*\) exchanges\/s, \([0-9.]*\) µs CPU per exchange; floor at the same time [0-9.]* exchanges\/s, \([0-9.]*\) µs; \([0-9.]*\) x.*/\1 \2 \3 \4/p' \
        "$OUT/cpu.txt" | { read -r x us fus r || true; printf '%-10s %-14s %10s %12s %12s %8s\n' "${lines}x20" "$(name "$b")" \
        "${x:-?}" "${us:-?}" "${fus:-?}" "${r:-?}"; }
    done
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# service_bench on one line for every build at once, `$1` naming the outputs, the rest its options.
run_builds() {
  local tag=$1 i=0
  shift
  for b in "${BUILDS[@]}"; do
    "$BENCH" 1 3 12 "$SECONDS_PER_CASE" 10 "$@" --opcua off --service "$b" >"$OUT/$tag$i.txt" 2>&1 &
    RUNS+=($!)
    i=$((i + 1))
  done
}
RUNS=()
# Runs the given cases ("TAG OPTIONS...") at the same time, each for every build, the host busy
# meanwhile with -b.
run_case() {
  busy_start
  for spec in "$@"; do
    read -r tag opts <<<"$spec"
    # shellcheck disable=SC2086  # the options split into words
    run_builds "$tag" $opts
  done
  for p in "${RUNS[@]}"; do wait "$p" || true; done
  RUNS=()
  busy_stop
}
# The first line of a table: TITLE, then a column of WIDTH per build, its name followed by SUFFIX.
header() {
  printf '%-26s' "$1"
  for b in "${BUILDS[@]}"; do printf " | %-$2s" "$(name "$b")$3"; done
}
BUILDS=("$@")
N=${#BUILDS[@]}

if [ "$SPEED" = 1 ]; then
  CASES=("0-0" "0-0 --refuse" "38-42" "38-42 --refuse" "20-60" "20-60 --refuse" "20-400" "20-400 --refuse")
  header "answers (ms)" 14 ""
  printf ' | ratio last/first\n'
  for c in "${CASES[@]}"; do
    read -r span refuse <<<"$c"
    run_case "s --answer-ms $span ${refuse:+--refuse}"
    label="$span${refuse:+, meter 1 refusing}"
    [ "$span" = 0-0 ] && label="at once${refuse:+, meter 1 refusing}"
    printf '%-26s' "$label"
    first="" last=""
    for j in $(seq 0 $((N - 1))); do
      r=$(rate "$OUT/s$j.txt")
      printf ' | %-14s' "${r:-?}"
      [ -z "$first" ] && first=$r
      last=$r
    done
    awk -v a="$first" -v b="$last" 'BEGIN { if (a > 0) printf " | %.2f\n", b / a; else print " | ?" }'
  done
fi

if [ "$FAULTS" = 1 ]; then
  # Each fault on its line, beside the same line without it: exchanges/s clean -> with the fault.
  FAULT_CASES=("short 20-60" "noise 20-60" "split 20-60" "lost 20-60" "slow-start 30-30" "steps 30-30")
  echo
  header "fault (answers ms)" 28 " clean -> fault"
  printf '\n'
  for c in "${FAULT_CASES[@]}"; do
    read -r fault span <<<"$c"
    run_case "c --answer-ms $span" "f --answer-ms $span --fault $fault"
    printf '%-26s' "$fault ($span)"
    for j in $(seq 0 $((N - 1))); do
      clean=$(rate "$OUT/c$j.txt") faulty=$(rate "$OUT/f$j.txt")
      printf ' | %-28s' "$(awk -v a="${clean:-0}" -v b="${faulty:-0}" 'BEGIN { if (a > 0) printf "%s -> %s (%.2f)", a, b, b / a; else printf "%s -> %s", a, b }')"
    done
    printf '\n'
  done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
