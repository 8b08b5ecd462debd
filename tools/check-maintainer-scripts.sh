#!/bin/sh
# Runs the package's maintainer scripts as dpkg would (install, upgrade,
# remove, purge kept, purge asked to delete) in a private mount namespace
# over copies of /etc, /var/lib, /var/log, /var/cache/debconf and
# /lib/systemd/system (with the package's units added), so that
# the system user, the worklist directory, the unit links and the purge
# question are checked without changing the machine. Needs root and
# unshare; skipped otherwise. Usage: check-maintainer-scripts.sh DEB
set -eu
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "maintainer scripts not checked: needs root and a mount namespace"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/tree"
unshare -m --propagation private sh -s "$work" <<'NAMESPACE'
set -eu
work=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cp -a /etc "$work/etc"
cp -a /var/cache/debconf "$work/debconf"
# The units where dpkg would unpack them, beside the machine's.
cp -a /lib/systemd/system "$work/units"
cp "$work/tree/lib/systemd/system/"*.service "$work/units/"
mkdir "$work/lib" "$work/log"
mount --bind "$work/etc" /etc
mount --bind "$work/lib" /var/lib
mount --bind "$work/log" /var/log
mount --bind "$work/debconf" /var/cache/debconf
mount --bind "$work/units" /lib/systemd/system
# Nothing runs unless every copy is in place.
for dir in /etc /var/lib /var/log /var/cache/debconf /lib/systemd/system; do
  mountpoint -q "$dir" || fail "no private $dir"
done

export DEBIAN_FRONTEND=noninteractive DPKG_MAINTSCRIPT_PACKAGE=taskfind DPKG_MAINTSCRIPT_ARCH=amd64
templates() {
  perl -e 'use Debconf::Db; use Debconf::Template; Debconf::Db->load;
           Debconf::Template->load($ARGV[0], "taskfind"); Debconf::Db->save;' "$work/control/templates"
}
run() {
  script=$1
  shift
  DPKG_MAINTSCRIPT_NAME=$script sh "$work/control/$script" "$@" >>"$work/scripts.log" 2>&1 ||
    fail "$script $*: $(cat "$work/scripts.log")"
}
owned() { [ "$(stat -c %U:%G "$1")" = taskfind:taskfind ] || fail "$1 is not owned by taskfind"; }

templates
run preinst install
run postinst configure ""
getent passwd taskfind | grep -q ':/usr/sbin/nologin$' || fail "no system user taskfind without a shell"
getent group taskfind >/dev/null || fail "no group taskfind"
for path in /var/lib/taskfind /var/lib/taskfind/worklists /var/lib/taskfind/worklists/WLMSCP1 \
  /var/lib/taskfind/worklists/WLMSCP1/lockfile; do
  owned "$path"
done
[ -L /etc/systemd/system/multi-user.target.wants/taskfind.service ] || fail "taskfind.service is not enabled: $(cat "$work/scripts.log")"
[ ! -e /etc/systemd/system/multi-user.target.wants/taskfind-hl7.service ] || fail "taskfind-hl7.service is enabled"

# An upgrade keeps a site's worklists as they are.
: >/var/lib/taskfind/worklists/WLMSCP1/site.wl
run postinst configure 3.6.0
[ -e /var/lib/taskfind/worklists/WLMSCP1/site.wl ] || fail "an upgrade lost an entry"

run prerm remove
run postrm remove
[ -e /var/lib/taskfind/worklists/WLMSCP1/site.wl ] || fail "removal deleted the worklists"
run postrm purge
[ -e /var/lib/taskfind/worklists/WLMSCP1/site.wl ] || fail "purge deleted the worklists without being asked"

templates
printf 'set taskfind/purge-data true\nfset taskfind/purge-data seen true\n' | debconf-communicate taskfind >/dev/null
run postrm purge
[ ! -e /var/lib/taskfind ] || fail "purge kept the worklists though asked to delete them"
echo "maintainer scripts: user, worklist, unit links, upgrade, removal and both purges as intended"
NAMESPACE
