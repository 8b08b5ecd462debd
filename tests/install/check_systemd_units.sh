#!/bin/sh
# Each installed unit rates at most 2.0 ("OK") in systemd-analyze security
# and verifies without a word. Skipped where systemd-analyze is missing.
# Usage: check_systemd_units.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
dest="$build/install-test/units"
install_into "$dest"
units=$(ls "$dest$prefix/lib/systemd/system/"*.service)
[ -n "$units" ] || fail "no units installed"
for unit in $units; do
  name=$(basename "$unit")
  rating=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [ -n "$rating" ] || fail "no rating for $name"
  awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "$name rates $rating, above 2.0"
  # verify looks for the program where the unit names it: in the private
  # tree here. Man pages are checked on their own.
  copy="$dest/$name"
  sed "s|^ExecStart=$prefix/|ExecStart=$dest$prefix/|" "$unit" >"$copy"
  problems=$(systemd-analyze verify --man=no "$copy" 2>&1) || fail "verify $name: $problems"
  [ -z "$problems" ] || fail "verify $name: $problems"
  echo "$name rates $rating and verifies clean"
done
