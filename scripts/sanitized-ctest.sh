#!/usr/bin/env bash
# Runs the tests of a sanitizer build and fails on any report, even one made by
# a helper process that a test started and that died quietly: every report goes
# to a file under BUILD_DIR/sanitizer-reports, and any such file fails the run.
#
#   scripts/sanitized-ctest.sh BUILD_DIR [ctest arguments...]
# The browser test is always left out (too slow under a sanitizer, and it tests
# the page rather than the helper). Load tests run scaled down by
# PB_RELIABILITY_SCALE (default 5); PB_SANITIZED tells tests they run sanitized.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
reports=$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1:log_path=$reports/tsan"
export PB_RELIABILITY_SCALE=${PB_RELIABILITY_SCALE:-5}
export PB_SANITIZED=1

status=0
(cd "$build" && ctest --output-on-failure -j2 -E '^browser_demo$' "$@") || status=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports in $reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
exit $status
