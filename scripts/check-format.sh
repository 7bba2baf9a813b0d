#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from .clang-format; prints the files.
# Installs clang-format when missing (Debian package).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-format
fi
unformatted=$(git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "These files differ from .clang-format (run: clang-format -i FILE):"
  echo "$unformatted"
  exit 1
fi
echo "formatting: every C++ file matches .clang-format"
