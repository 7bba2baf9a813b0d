#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, starting from its seed
# corpus in tests/fuzz/corpus/NAME (new finds go to a scratch copy, not the repo).
# Prints one "fuzz NAME: N inputs ..." line per target; fails on any finding.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work=$(mktemp -d)
  seeds="$root/tests/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "== $name ($seconds s)"
  if ! "$bin" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "$work" 2>"$work.log"; then
    tail -n 40 "$work.log"
    status=1
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work.log")
    echo "fuzz ${name%_fuzz}: ${runs:-0} inputs in $seconds s, peak ${rss:-?} MB, no finding"
  fi
  rm -rf "$work" "$work.log"
done
exit $status
