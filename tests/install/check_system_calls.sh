#!/bin/sh
# The server asks the kernel only for what its unit's SystemCallFilter
# allows: traced with strace through a C-ECHO, a find (with the cache), a
# refused association, an HTTP health check and an audit file, every system
# call it made must be one the unit lets through. A call outside the
# filter fails with EPERM under systemd, where no other test would see it.
# Skipped without strace (or where tracing is not allowed) or
# systemd-analyze. Usage: check_system_calls.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null || { echo "strace cannot trace here: skipped"; exit 77; }

work="$build/install-test/system-calls"
rm -rf "$work"
mkdir -p "$work"
unit="$build/systemd/taskfind.service"

# The calls a list of names and groups stands for, groups expanded.
expand() {
  for name in "$@"; do
    case "$name" in
      @*) expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([^#]\)/\1/p') ;;
      *) echo "$name" ;;
    esac
  done
}
allowed=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit")
denied=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit")
[ -n "$allowed" ] || fail "no SystemCallFilter in $unit"
expand $allowed | sort -u >"$work/allowed"
expand $denied | sort -u >"$work/denied"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
http=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
strace -f -qq -o "$work/trace" "$build/taskfind" --database-path "$(dirname "$0")/../../example/database" \
  --max-associations 2 --cache --http-port "$http" --audit-file "$work/audit.log" "$port" >"$work/output" 2>&1 &
tracer=$!
server=""
stop() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait "$tracer" 2>/dev/null || true
}
trap stop EXIT
query() { "$build/taskfind-query" --timeout 5 "$@" 127.0.0.1 "$port"; }
tries=0
until query --echo --call WLMSCP1 >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "the traced taskfind does not answer: $(cat "$work/output")"
  sleep 0.1
done
# The first line of the trace is the server's own start.
server=$(head -n 1 "$work/trace" | cut -d' ' -f1)
query --quiet --call WLMSCP1 >/dev/null || fail "the traced find failed"
query --quiet --call WLMSCP1 >/dev/null || fail "the traced find failed"
query --echo --call NO-SUCH-TITLE >/dev/null 2>&1 || true
python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http/healthz', timeout=5).read()" ||
  fail "the traced HTTP health check failed"
kill "$server"
wait "$tracer" || true
server=""

sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u >"$work/made"
outside=$(comm -23 "$work/made" "$work/allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "taskfind makes system calls its unit does not allow: $outside"
refused=$(comm -12 "$work/made" "$work/denied" | tr '\n' ' ')
[ -z "$refused" ] || fail "taskfind makes system calls its unit denies: $refused"
echo "the $(wc -l <"$work/made") system calls taskfind made are all allowed by its unit"
