#!/usr/bin/env bash
# Runs a cross-built program under wine for CTest. On a loaded machine wine now and then fails to
# start a process at all: it ends at once without a byte of output. Such a start, and only such,
# is tried once more; a program that ran keeps its own exit code and output.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2; do
  wine "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$try" -eq 2 ]; then
    cat "$out"
    cat "$err" >&2
    exit "$rc"
  fi
  echo "wine started nothing for $1 (exit $rc, no output): once more" >&2
done
