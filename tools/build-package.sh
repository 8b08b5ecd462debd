#!/bin/sh
# Builds the Debian package from a copy of the checkout (its tracked and
# new files) in OUT/src, so that dpkg-buildpackage leaves its results in OUT
# and nothing beside the checkout. The tests are not built (nocheck: CI runs
# them on its own); the build uses JOBS cores, all of them by default.
# Usage: build-package.sh [OUT], OUT defaulting to build-deb.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
jobs=${JOBS:-$(nproc)}
rm -rf "$out"
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf - | tar -C "$out/src" -xf -
cd "$out/src"
DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b
