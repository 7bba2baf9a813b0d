#!/usr/bin/env bash
# Holds scripts/check-portable-symbols.sh to its word on objects made here: a
# build laid out like the real one whose objects call POSIX alone passes; one
# object calling Linux's own interfaces fails it, with each call and the object
# named; the same calls in Asio's object (asio_impl.cpp.o) are not looked at.
#
#   run.sh CXX
set -euo pipefail
cxx=${1:?usage: run.sh CXX}
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../scripts/check-portable-symbols.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "portable symbols test: $*" >&2
  exit 1
}

"$cxx" -std=c++20 -O1 -c "$here/posix_calls.cpp" -o "$work/posix.o"
"$cxx" -std=c++20 -O1 -c "$here/linux_calls.cpp" -o "$work/linux.o"
build=$work/build
for d in CMakeFiles/pagebridge_core.dir/src CMakeFiles/pagebridge.dir base/CMakeFiles/pagebridge_base.dir/src \
  kit/cpp/CMakeFiles/pagebridge_kit.dir/src examples/CMakeFiles/sample-plugin.dir/plugin; do
  mkdir -p "$build/$d"
  cp "$work/posix.o" "$build/$d/posix_calls.cpp.o"
done
cp "$work/linux.o" "$build/CMakeFiles/pagebridge_core.dir/src/asio_impl.cpp.o"

"$check" "$build" >"$work/out" 2>&1 || { cat "$work/out"; fail "objects calling POSIX alone were refused"; }

cp "$work/linux.o" "$build/kit/cpp/CMakeFiles/pagebridge_kit.dir/src/linux_calls.cpp.o"
if "$check" "$build" >"$work/out" 2>&1; then
  cat "$work/out"
  fail "Linux's own calls passed"
fi
for sym in epoll_wait inotify_init1 accept4 pipe2 sendfile strerrordesc_np getrandom prctl syscall statx; do
  grep -qx "kit/cpp/CMakeFiles/pagebridge_kit.dir/src/linux_calls.cpp.o: $sym" "$work/out" ||
    { cat "$work/out"; fail "$sym not named"; }
done
if grep -q "asio_impl\|posix_calls" "$work/out"; then
  cat "$work/out"
  fail "named an object it should not look at"
fi

rm "$build/base/CMakeFiles/pagebridge_base.dir/src/posix_calls.cpp.o"
if "$check" "$build" >"$work/out" 2>&1; then fail "a target with no objects passed"; fi
echo "portable symbols test: ok"
