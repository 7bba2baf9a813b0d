#!/usr/bin/env bash
# Installs what the browser test needs when it is missing: Debian's Chromium,
# Node.js with npm, and playwright-core exactly as the committed lock file says.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

need=()
[ -x /usr/bin/chromium ] || need+=(chromium)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  echo "browser test: installing ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

# The installed playwright-core must be the locked one; npm ci replaces node_modules.
want=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$here/package-lock.json")
have=$(node -e 'try{console.log(require(process.argv[1]).version)}catch{console.log("none")}' \
  "$here/node_modules/playwright-core/package.json")
if [ "$have" != "$want" ]; then
  echo "browser test: npm ci (playwright-core $want)"
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
