#!/usr/bin/env bash
# Builds and runs the consumer project in this folder against pagebridge, as a
# plugin author would: MODE "installed" installs BUILD_DIR into a fresh prefix
# (checking what lands there) and uses find_package; "fetchcontent" takes the
# source tree with FetchContent (add_subdirectory underneath).
#
#   run.sh BUILD_DIR installed|fetchcontent
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d "$build/consumer-$mode.XXXXXX")
trap 'rm -rf "$work"' EXIT
config=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
if command -v ccache >/dev/null; then config+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

case $mode in
  installed)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    want=(bin/pagebridge include/pagebridge/kit.h include/pagebridge/contract.h include/pagebridge/base/result.h)
    libdir=$(cd "$work/prefix" && ls -d lib*/cmake/pagebridge | head -n1)
    libdir=${libdir%/cmake/pagebridge}
    want+=("$libdir/libpagebridge_kit.a" "$libdir/libpagebridge_base.a" "$libdir/cmake/pagebridge/pagebridgeConfig.cmake"
      "$libdir/cmake/pagebridge/pagebridgeConfigVersion.cmake")
    [ -f "$root/kit/web/CMakeLists.txt" ] && want+=(share/pagebridge/web/pagebridge.js)
    [ -f "$root/kit/python/CMakeLists.txt" ] && want+=(share/pagebridge/python/pagebridge_plugin.py)
    for f in "${want[@]}"; do
      [ -e "$work/prefix/$f" ] || { echo "consumer: not installed: $f" >&2; exit 1; }
    done
    # The installed headers stand alone: none reaches into the helper's sources.
    if grep -rn '#include "' "$work/prefix/include/pagebridge"; then
      echo "consumer: an installed header includes a file that is not installed" >&2
      exit 1
    fi
    cmake -S "$here" -B "$work/build" "${config[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    ;;
  fetchcontent)
    cmake -S "$here" -B "$work/build" "${config[@]}" -DPAGEBRIDGE_SOURCE_DIR="$root" >/dev/null
    ;;
  *)
    echo "usage: run.sh BUILD_DIR installed|fetchcontent" >&2
    exit 2
    ;;
esac
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
