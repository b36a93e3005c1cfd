#!/usr/bin/env bash
# Exchanges per second of the service on one TCP line of three meters (12 parameters each), for
# several builds side by side: meters answering 38-42 ms and 20-60 ms after each request, with no
# fault and with meter 1 refusing one parameter with a status byte, and a line answering 20-400 ms.
# The builds of one case run at the same time, each against meters of its own, so a busy machine
# slows them alike. The first build is the base of the ratios.
# With -c instead: the service's CPU per exchange against the floor (service_bench's minimal
# poller, measured in the same windows) at 1 x 20, 10 x 20 and 50 x 20 meters of 100 parameters
# answering at once, one build after the other.
#
#   linux_service/bench/line_speed.sh [-c] [-s SECONDS] BUILD_DIR...
#   (service_bench of build/linux drives every build's orvantad)
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_CASE=70
CPU=0
if [ "${1:-}" = -c ]; then CPU=1; SECONDS_PER_CASE=30; shift; fi
if [ "${1:-}" = -s ]; then SECONDS_PER_CASE=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: $0 [-s SECONDS] BUILD_DIR..." >&2; exit 2; }
BENCH=${BENCH:-build/linux/linux_service/service_bench}
[ -x "$BENCH" ] || { echo "line_speed: build service_bench first" >&2; exit 1; }
OUT=$(mktemp -d "${TMPDIR:-/tmp}/line_speed.XXXXXX")
trap 'rm -rf "$OUT"' EXIT

name() { basename "$(realpath "$(dirname "$1")/..")" | cut -c1-14; }
if [ "$CPU" = 1 ]; then
  printf '%-10s %-14s %10s %12s %12s %8s\n' meters build "exch/s" "µs/exch" "floor µs" "x floor"
  for lines in 1 10 50; do
    for b in "$@"; do
      "$BENCH" "$lines" 20 100 "$SECONDS_PER_CASE" 10 --opcua off --service "$b" >"$OUT/cpu.txt" 2>&1 || true
      sed -n 's/^service (OPC UA off): \([0-9.]*\) exchanges\/s, \([0-9.]*\) µs CPU per exchange; floor at the same time [0-9.]* exchanges\/s, \([0-9.]*\) µs; \([0-9.]*\) x.*/\1 \2 \3 \4/p' \
        "$OUT/cpu.txt" | { read -r x us fus r || true; printf '%-10s %-14s %10s %12s %12s %8s\n' "${lines}x20" "$(name "$b")" \
        "${x:-?}" "${us:-?}" "${fus:-?}" "${r:-?}"; }
    done
  done
  exit 0
fi

CASES=("38-42" "38-42 --refuse" "20-60" "20-60 --refuse" "20-400" "20-400 --refuse")
printf '%-26s' "answers (ms)"
for b in "$@"; do printf ' | %-14s' "$(name "$b")"; done
printf ' | ratio last/first\n'
for c in "${CASES[@]}"; do
  read -r span refuse <<<"$c"
  i=0
  for b in "$@"; do
    "$BENCH" 1 3 12 "$SECONDS_PER_CASE" 10 --answer-ms "$span" ${refuse:+--refuse} --opcua off --service "$b" \
      >"$OUT/$i.txt" 2>&1 &
    i=$((i + 1))
  done
  wait
  label="$span${refuse:+, meter 1 refusing}"
  printf '%-26s' "$label"
  first="" last=""
  for j in $(seq 0 $((i - 1))); do
    rate=$(sed -n 's/^service (OPC UA off): \([0-9.]*\) exchanges\/s.*/\1/p' "$OUT/$j.txt")
    printf ' | %-14s' "${rate:-?}"
    [ -z "$first" ] && first=$rate
    last=$rate
  done
  awk -v a="$first" -v b="$last" 'BEGIN { if (a > 0) printf " | %.2f\n", b / a; else print " | ?" }'
done
