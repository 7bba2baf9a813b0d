#!/usr/bin/env bash
# Runs a Windows program under Wine's 64-bit loader, in a Wine prefix of its
# own beside the program (WINE_PREFIX, default: wine-prefix in the program's
# build folder), made once. Wine's own messages are silenced; the program's
# standard error and exit status are the loader's.
#   scripts/wine-run.sh build-windows/tests/base_unit_tests.exe --gtest_brief=1
set -euo pipefail
program=$1
shift
build=$(cd "$(dirname "$program")" && pwd)
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
[ "$build" != / ] || build=$(cd "$(dirname "$program")" && pwd)
export WINEPREFIX=${WINE_PREFIX:-$build/wine-prefix}
export WINEDEBUG=-all
# Wine turns the Unix arguments and paths into UTF-16 by the locale's
# character set: without a UTF-8 one, any non-ASCII character is lost.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/.made" ]; then
  # A lock: two first runs at once must not make the prefix twice.
  exec 9>"$build/.wine-prefix.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.made" ]; then
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    # wineboot returns before the server has written the registry out.
    WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: could not make the Wine prefix $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.made"
  fi
  exec 9>&-
fi
exec /usr/lib/wine/wine64 "$program" "$@"
