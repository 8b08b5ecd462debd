# Shared by the install checks: the build tree's programs and an install of
# it into a private DESTDIR below the build tree.
# Sourced with $1 the build directory; sets build, prefix, programs.
set -eu
build=$(cd "$1" && pwd)
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
programs=$(cd "$build" && for f in taskfind taskfind-*; do [ -f "$f" ] && [ -x "$f" ] && echo "$f"; done)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The servers have their page in section 8 and live in sbin.
section_of() {
  case "$1" in
    taskfind | taskfind-hl7) echo 8 ;;
    *) echo 1 ;;
  esac
}

# Installs the build into $1 (emptied first), as make install DESTDIR=$1.
install_into() {
  rm -rf "$1"
  DESTDIR="$1" cmake --install "$build" >/dev/null
}
