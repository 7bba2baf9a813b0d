#!/usr/bin/env bash
# The demo in headless Chromium. Installs its tools when missing, then runs the
# test against BUILD_DIR's helper and sample plugin; exits non-zero on failure.
#
#   tests/browser/run.sh [BUILD_DIR]      (ctest runs it as browser_demo)
#   tests/browser/run.sh WINDOWS_BUILD_DIR --windows   (the .exe programs under Wine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
"$here/install-tools.sh"
# The browser and the test server must not be reached through a proxy.
export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
cd "$here"
exec node demo.test.mjs "$build" "${@:2}"
