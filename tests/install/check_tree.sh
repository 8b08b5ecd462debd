#!/bin/sh
# make install DESTDIR=... gives the tree a site expects, and that tree
# serves a find. Usage: check_tree.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
dest="$build/install-test/tree"
install_into "$dest"
root="$dest$prefix"

for program in $programs; do
  section=$(section_of "$program")
  dir=bin
  [ "$section" = 8 ] && dir=sbin
  [ -x "$root/$dir/$program" ] || fail "$program is not installed in $dir"
  [ -s "$root/share/man/man$section/$program.$section" ] || fail "$program has no man page in section $section"
  if [ "$section" = 8 ]; then
    [ -s "$root/lib/systemd/system/$program.service" ] || fail "$program has no systemd unit"
  fi
done
# The unit starts the installed program with the installed options file.
unit="$root/lib/systemd/system/taskfind.service"
grep -qx "ExecStart=$prefix/sbin/taskfind \$TASKFIND_OPTS" "$unit" || fail "the unit does not start $prefix/sbin/taskfind"
options=$(sed -n 's/^EnvironmentFile=//p' "$unit")
grep -q '^TASKFIND_OPTS=' "$dest$options" || fail "$options is not installed or does not set TASKFIND_OPTS"
[ -f "$root/share/doc/taskfind/examples/database/WLMSCP1/lockfile" ] || fail "the example worklist is not installed"
[ -s "$root/share/doc/taskfind/conformance.md" ] || fail "the conformance statement is not installed"

sh "$(dirname "$0")/serve_find.sh" "$root"
