#!/usr/bin/env bash
# Runs the demo: the sample plugin starts the helper on a free port with the
# sample page and a fresh shared folder, and prints the address to open.
# The helper runs in a session of its own, so Ctrl-C reaches the plugin alone:
# the plugin stops its heartbeat and waits, and the helper's watchdog ends the
# helper within about 11 s (a second Ctrl-C makes the plugin end it at once).
#
#   scripts/demo.sh [BUILD_DIR] [SHARED_DIR]     (make demo runs it after the build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
helper=$build/pagebridge
plugin=$build/examples/sample-plugin
for bin in "$helper" "$plugin"; do
  if [ ! -x "$bin" ]; then
    echo "demo: $bin is missing; build first (make demo builds it)" >&2
    exit 1
  fi
done

if [ -n "${2:-}" ]; then
  shared=$2
else
  shared=$(mktemp -d "${TMPDIR:-/tmp}/pagebridge-demo.XXXXXX")
  trap 'rm -rf "$shared"' EXIT
fi

# The sample page's folder as a plugin ships it: its files with the page
# module beside them, assembled afresh in the build tree on every run.
web=$build/examples/web
mkdir -p "$web"
cp "$root"/examples/web/* "$root/kit/web/pagebridge.js" "$web/"

echo "demo: shared folder $shared; Ctrl-C to stop"
# Not exec: the shared folder is removed once the plugin has gone.
"$plugin" "$helper" "$web" "$shared"
