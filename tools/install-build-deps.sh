#!/bin/sh
# Makes sure the Debian packages the build (and, with an argument, the
# tests, the fuzz build or the package build) need are there. As root it
# installs what is missing with apt-get; otherwise it names the one command
# to run and fails. Usage: install-build-deps.sh [fuzz|test|package]
set -e
# The build: OpenSSL 3, nlohmann JSON, libpq, cpp-httplib, prometheus-cpp
# (core), and help2man for the man pages made from the help texts.
packages="libssl-dev nlohmann-json3-dev libpq-dev libcpp-httplib-dev prometheus-cpp-dev help2man"
case "${1:-}" in
  fuzz) packages="$packages clang libclang-rt-14-dev" ;;
  # The independent peers and servers the tests start privately: a
  # PostgreSQL cluster, a TCP load balancer, HL7 and DICOM readers,
  # promtool, the RELAX NG validator, a headless browser; groff and man to
  # render the man pages, systemd-analyze to rate the units, strace to hold
  # the server's system calls to their filter; curl, the HTTP tests' client.
  test) packages="postgresql haproxy python3-hl7 python3-pydicom prometheus jing chromium groff-base man-db systemd strace curl" ;;
  package) packages="debhelper dpkg-dev lintian fakeroot" ;;
esac
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "installing ${1:-build} dependencies:$missing"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing) >/dev/null
  exit 0
fi
echo "missing ${1:-build} dependencies:$missing" >&2
echo "install them with: sudo apt-get install$missing" >&2
exit 1
