#!/bin/sh
# The servers ask the kernel only for what their units' SystemCallFilter
# allows: traced with strace, taskfind through a C-ECHO, a find (with the
# cache), a refused association, an HTTP health check and an audit file,
# and taskfind-hl7 through an order written and cancelled, every system
# call each made must be one its unit lets through. A call outside the
# filter fails with EPERM under systemd, where no other test would see it.
# Skipped without strace (or where tracing is not allowed) or
# systemd-analyze. Usage: check_system_calls.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }
command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null || { echo "strace cannot trace here: skipped"; exit 77; }

work="$build/install-test/system-calls"
rm -rf "$work"
mkdir -p "$work"

# The calls a list of names and groups stands for, groups expanded.
expand() {
  for name in "$@"; do
    case "$name" in
      @*) expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([^#]\)/\1/p') ;;
      *) echo "$name" ;;
    esac
  done
}

# check_trace PROGRAM: the calls in $work/PROGRAM.trace against its unit.
check_trace() {
  unit="$build/systemd/$1.service"
  allowed=$(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit")
  denied=$(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit")
  [ -n "$allowed" ] || fail "no SystemCallFilter in $unit"
  expand $allowed | sort -u >"$work/$1.allowed"
  expand $denied | sort -u >"$work/$1.denied"
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/$1.trace" | sort -u >"$work/$1.made"
  outside=$(comm -23 "$work/$1.made" "$work/$1.allowed" | tr '\n' ' ')
  [ -z "$outside" ] || fail "$1 makes system calls its unit does not allow: $outside"
  refused=$(comm -12 "$work/$1.made" "$work/$1.denied" | tr '\n' ' ')
  [ -z "$refused" ] || fail "$1 makes system calls its unit denies: $refused"
  echo "the $(wc -l <"$work/$1.made") system calls $1 made are all allowed by its unit"
}

# trace PROGRAM ARGUMENT...: starts it under strace in the background.
trace() {
  program=$1
  shift
  strace -f -qq -o "$work/$program.trace" "$build/$program" "$@" >"$work/$program.output" 2>&1 &
  tracer=$!
}
# The first line of a trace is the program's own start.
traced() { head -n 1 "$work/$1.trace" | cut -d' ' -f1; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

port=$(free_port)
http=$(free_port)
trace taskfind --database-path "$(dirname "$0")/../../example/database" \
  --max-associations 2 --cache --http-port "$http" --audit-file "$work/audit.log" "$port"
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
  [ "$tries" -lt 100 ] || fail "the traced taskfind does not answer: $(cat "$work/taskfind.output")"
  sleep 0.1
done
server=$(traced taskfind)
query --quiet --call WLMSCP1 >/dev/null || fail "the traced find failed"
query --quiet --call WLMSCP1 >/dev/null || fail "the traced find failed"
query --echo --call NO-SUCH-TITLE >/dev/null 2>&1 || true
python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http/healthz', timeout=5).read()" ||
  fail "the traced HTTP health check failed"
kill "$server"
wait "$tracer" || true
server=""
check_trace taskfind

[ -x "$build/taskfind-hl7" ] || exit 0
mkdir -p "$work/worklists/WLHL7"
: >"$work/worklists/WLHL7/lockfile"
port=$(free_port)
trace taskfind-hl7 --database-path "$work/worklists" --worklist WLHL7 "$port"
# An order, then its cancel, over one MLLP connection; each must be
# acknowledged AA.
python3 - "$port" <<'PYTHON' || fail "the traced taskfind-hl7 did not take the orders: $(cat "$work/taskfind-hl7.output")"
import socket, sys, time
port = int(sys.argv[1])
deadline = time.time() + 10
while True:
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.1)
def order(control, id):
    segments = ["MSH|^~\\&|RIS|HOSP|TF|RAD|20260105101500||ORM^O01|%s|P|2.3.1" % id,
                "PID|1||P1^^^HOSP||DOE^JOHN||19600101|M", "PV1|1|O||||||REF^SMITH",
                "ORC|%s|PL1|FL1||||^^^202601051030^^R" % control,
                "OBR|1|PL1|FL1|CT1^CT Head" + "|" * 14 + "A1|RP1|SPS1||||CT"]
    return b"\x0b" + "\r".join(segments).encode() + b"\r\x1c\r"
for control, id in (("NW", "S1"), ("CA", "S2")):
    connection.sendall(order(control, id))
    answer = b""
    while not answer.endswith(b"\x1c\r"):
        part = connection.recv(65536)
        if not part:
            sys.exit("connection closed")
        answer += part
    if b"MSA|AA|" + id.encode() not in answer:
        sys.exit("answer: %r" % answer)
PYTHON
server=$(traced taskfind-hl7)
kill "$server"
wait "$tracer" || true
server=""
check_trace taskfind-hl7
