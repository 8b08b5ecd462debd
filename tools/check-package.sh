#!/bin/sh
# Checks the package tools/build-package.sh made: its contents, conffiles
# and dependencies, lintian without errors, its maintainer scripts (in a
# private mount namespace), and that its tree, unpacked with dpkg -x into
# a temporary directory (nothing is installed), serves a find of its
# example worklist. Usage: check-package.sh [OUT], OUT
# defaulting to build-deb.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb="$out/taskfind_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$deb" ] || fail "no package $deb"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
has() { printf '%s\n' "$contents" | grep -qx "$1"; }
for path in ./usr/sbin/taskfind ./usr/bin/taskfind-query ./usr/bin/taskfind-worklist \
  ./lib/systemd/system/taskfind.service ./etc/default/taskfind \
  ./usr/share/doc/taskfind/conformance.md ./usr/share/doc/taskfind/examples/database/WLMSCP1/lockfile; do
  has "$path" || fail "$deb lacks $path"
done
# Every program has its man page; every server its unit.
for program in $(printf '%s\n' "$contents" | sed -n 's|^\./usr/bin/||p'); do
  has "./usr/share/man/man1/$program.1.gz" || fail "$program has no man page in the package"
done
for server in $(printf '%s\n' "$contents" | sed -n 's|^\./usr/sbin/||p'); do
  has "./usr/share/man/man8/$server.8.gz" || fail "$server has no man page in the package"
  has "./lib/systemd/system/$server.service" || fail "$server has no unit in the package"
done
dpkg-deb --info "$deb" conffiles | grep -qx /etc/default/taskfind || fail "/etc/default/taskfind is no conffile"
dpkg-deb --field "$deb" Depends | grep -q libssl3 || fail "the shared libraries are not among the dependencies"
postinst=$(dpkg-deb --info "$deb" postinst)
printf '%s\n' "$postinst" | grep -q 'adduser --system' || fail "postinst makes no system user"
printf '%s\n' "$postinst" | grep -q "deb-systemd-helper.*taskfind.service" || fail "postinst does not enable taskfind.service"

lintian --fail-on error "$deb" || fail "lintian reports errors"
sh tools/check-maintainer-scripts.sh "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
sh tests/install/serve_find.sh "$root/usr"
echo "$deb: contents, conffiles, dependencies and lintian checked; the unpacked tree serves a find"
