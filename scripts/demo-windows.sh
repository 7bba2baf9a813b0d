#!/usr/bin/env bash
# Runs the demo with the Windows programs under Wine: sample-plugin.exe starts
# pagebridge.exe on a free port with the sample page and a fresh shared
# folder, and prints the address, which Linux's browsers and curl reach.
# The helper runs in a job of the plugin's: it ends when the plugin ends.
#
#   scripts/demo-windows.sh [BUILD_DIR] [SHARED_DIR]   (make demo-windows runs it after the build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
helper=$build/pagebridge.exe
plugin=$build/examples/sample-plugin.exe
for bin in "$helper" "$plugin"; do
  if [ ! -f "$bin" ]; then
    echo "demo-windows: $bin is missing; build first (make demo-windows builds it)" >&2
    exit 1
  fi
done

if [ -n "${2:-}" ]; then
  shared=$2
else
  shared=$(mktemp -d "${TMPDIR:-/tmp}/pagebridge-demo.XXXXXX")
  trap 'rm -rf "$shared"' EXIT
fi

# The sample page's folder as a plugin ships it, as scripts/demo.sh makes it.
web=$build/examples/web
mkdir -p "$web"
cp "$root"/examples/web/* "$root/kit/web/pagebridge.js" "$web/"

echo "demo-windows: shared folder $shared; Ctrl-C to stop"
# Unix paths reach Wine's programs as they are (Z:\ is the Unix root).
"$root/scripts/wine-run.sh" "$plugin" "$helper" "$web" "$shared"
