#!/bin/sh
# Installs the independent DICOM client used by the end-to-end tests into
# the build tree (no root needed). Skips quietly when already installed.
set -e
build="${1:-build}"
dir="$build/node"
src="$(dirname "$0")"
[ -f "$src/package.json" ] || exit 0
mkdir -p "$dir"
if [ ! -d "$dir/node_modules/dcmjs-dimse" ] || [ "$src/package.json" -nt "$dir/package.json" ]; then
  cp "$src/package.json" "$dir/package.json"
  [ -f "$src/package-lock.json" ] && cp "$src/package-lock.json" "$dir/package-lock.json"
  (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
fi
