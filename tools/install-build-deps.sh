#!/bin/sh
# Makes sure the Debian packages the build needs are there. As root it
# installs what is missing with apt-get; otherwise it names the one command
# to run and fails. Usage: install-build-deps.sh [fuzz|tsan]
set -e
packages="libssl-dev nlohmann-json3-dev"
case "${1:-}" in
  fuzz) packages="$packages clang libclang-rt-14-dev" ;;
esac
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "installing build dependencies:$missing"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing) >/dev/null
  exit 0
fi
echo "missing build dependencies:$missing" >&2
echo "install them with: sudo apt-get install$missing" >&2
exit 1
