#!/usr/bin/env bash
# Provisional demo: the helper on a temporary shared folder with a one-file page,
# kept alive by a heartbeat written here. Ctrl-C stops it.
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d)
mkdir -p "$dir/web" "$dir/ipc"
echo '<!doctype html><title>pagebridge</title><p>pagebridge is running.' > "$dir/web/index.html"
"$build/pagebridge" -port 0 -ipc "$dir/ipc" -web "$dir/web" -version demo &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
while [ ! -f "$dir/ipc/helper-ready.json" ]; do sleep 0.05; done
port=$(sed 's/.*"port":\([0-9]*\).*/\1/' "$dir/ipc/helper-ready.json")
echo "open http://127.0.0.1:$port/"
while kill -0 $pid 2>/dev/null; do
  printf '{"ts_ms":%s}' "$(date +%s%3N)" > "$dir/ipc/heartbeat.json.tmp"
  mv "$dir/ipc/heartbeat.json.tmp" "$dir/ipc/heartbeat.json"
  sleep 0.5
done
