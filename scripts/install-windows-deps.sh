#!/usr/bin/env bash
# Installs what building the Windows programs on Linux and running them under
# Wine needs (Debian packages): the posix-threads MinGW-w64 cross compiler,
# the 64-bit Wine, Asio's headers and GoogleTest's sources. Quiet, and quick
# when everything is there.
set -euo pipefail
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
[ -x /usr/lib/wine/wine64 ] || need+=(wine64)
[ -f /usr/include/asio.hpp ] || need+=(libasio-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(libgtest-dev)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
