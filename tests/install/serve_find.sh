#!/bin/sh
# Proves an installed tree works: its taskfind serves the example worklist
# it installed, and its taskfind-query gets every entry of WLMSCP1.
# Usage: serve_find.sh DIR, where DIR holds the tree's bin/, sbin/, share/.
set -eu
root=$1
database="$root/share/doc/taskfind/examples/database"
expected=$(ls "$database/WLMSCP1" | grep -c '\.wl$')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
"$root/sbin/taskfind" --database-path "$database" "$port" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT

query() { "$root/bin/taskfind-query" --timeout 5 --call WLMSCP1 "$@" 127.0.0.1 "$port"; }
tries=0
until query --echo >/dev/null 2>&1; do
  tries=$((tries + 1))
  if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 100 ]; then
    echo "FAIL: the installed taskfind does not answer; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
answers=$(query --quiet)
if [ "$answers" != "$expected" ]; then
  echo "FAIL: the installed taskfind-query got '$answers', not $expected answers; the server's output:" >&2
  cat "$log" >&2
  exit 1
fi
echo "the installed taskfind answered $answers entries of its example worklist"
