#!/usr/bin/env bash
# Runs the benchmark: installs missing tools, builds the measuring tools, then
# measures the helper against nginx and lighttpd on 127.0.0.1 and writes
# bench/results.md and bench/results.svg.
#
#   bench/run.sh BUILD_DIR        (the helper is BUILD_DIR/pagebridge, the sample
#                                  plugin BUILD_DIR/examples/sample-plugin)
#
# Environment: BENCH_QUICK=1 for a short validation run; BENCH_ROUNDS,
# BENCH_DURATION, BENCH_STARTUP_RUNS, BENCH_IDLE_SECONDS, BENCH_SECTIONS,
# BENCH_WRK_THREADS override single settings (see bench/README.md).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$repo/$build" ;; esac
helper="$build/pagebridge"
[ -x "$helper" ] || { echo "bench: $helper not built (run make first)" >&2; exit 1; }

install_missing() {
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
  command -v lighttpd >/dev/null || [ -x /usr/sbin/lighttpd ] || need+=(lighttpd)
  command -v python3 >/dev/null || need+=(python3)
  command -v g++ >/dev/null || need+=(g++)
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  # The packages' own services must not start: the bench runs its servers itself.
  local policy=/usr/sbin/policy-rc.d made_policy=""
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null && $sudo chmod 755 $policy && made_policy=1
  fi
  echo "bench: installing ${need[*]}" >&2
  local rc=0
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"; } || rc=$?
  [ -n "$made_policy" ] && $sudo rm -f $policy
  return $rc
}
install_missing
export PATH="$PATH:/usr/sbin:/sbin"

tools="$build/bench-tools"
mkdir -p "$tools"
cxx=${CXX:-g++}
flags=(-O2 -std=c++20 -Wall -Wextra -Werror)
build_tool() {  # OUT SOURCE EXTRA_FLAGS...
  local out=$1 src=$2
  shift 2
  if [ ! -x "$tools/$out" ] || [ "$here/$src" -nt "$tools/$out" ]; then
    "$cxx" "${flags[@]}" "$@" -o "$tools/$out" "$here/$src"
  fi
}
build_tool start_timer start_timer.cpp
build_tool idle_conns idle_conns.cpp
build_tool file_floor file_floor.cpp
build_tool ceiling_server ceiling_server.cpp -pthread
build_tool stream_fanout stream_fanout.cpp
build_tool round_trip round_trip.cpp
build_tool trivial_start_c trivial_start.cpp -static
build_tool trivial_start_cxx trivial_start.cpp -DTRIVIAL_WITH_LIBSTDCXX

# Ten thousand idle connections need as many descriptors, in the tools and the servers.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/pagebridge-bench.XXXXXX")
pidfile="$work/pids"
: >"$pidfile"
driver=""
cleanup() {
  local pid i
  # The driver stops what it started when asked; give it a few seconds.
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    for i in $(seq 50); do kill -0 "$driver" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$driver" 2>/dev/null || true
  fi
  # Then whatever is still listed in the pid file (if the driver died hard).
  while read -r pid; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; fi
  done <"$pidfile"
  sleep 0.2
  while read -r pid; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done <"$pidfile"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# In the background so that a signal to this script is handled at once.
python3 "$here/bench.py" --helper "$helper" --plugin "$build/examples/sample-plugin" --tools "$tools" --work "$work" --pidfile "$pidfile" \
  --out "$here" --repo "$repo" &
driver=$!
status=0
wait "$driver" || status=$?
driver=""
exit "$status"
