#!/bin/sh
# The tests' private PostgreSQL cluster: `cluster.sh start DIR` makes a new
# cluster in DIR/data and starts it on a Unix socket in DIR only (no TCP);
# `cluster.sh stop DIR` stops it by its pid, `cluster.sh resume DIR`
# starts the stopped cluster again with its data, `cluster.sh remove DIR`
# stops it and removes its files. Run as root, the cluster runs
# as nobody (PostgreSQL refuses root), with DIR owned by nobody.
# The tests connect with "host=DIR user=taskfind dbname=postgres".
# PG_BIN overrides where the server's programs are; PG_FSYNC=on makes
# commits durable (the default, off, is for tests).
set -eu

action=${1:?usage: cluster.sh start|stop|resume|remove DIR}
dir=${2:?usage: cluster.sh start|stop|resume|remove DIR}
bin=${PG_BIN:-/usr/lib/postgresql/15/bin}
wait_seconds=${PG_WAIT_SECONDS:-30}

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

stop() {
    pidfile="$dir/data/postmaster.pid"
    [ -f "$pidfile" ] || return 0
    pid=$(head -n 1 "$pidfile")
    case "$pid" in '' | *[!0-9]*) return 0 ;; esac
    # Fast shutdown: sessions are ended, nothing is left to recover.
    kill -INT "$pid" 2>/dev/null || return 0
    n=0
    while kill -0 "$pid" 2>/dev/null; do
        n=$((n + 1))
        if [ "$n" -gt $((wait_seconds * 10)) ]; then
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
}

# A directory of the cluster's own: in place, or, when nobody could not
# reach a directory below the build tree (a tree under a private home),
# in /tmp with DIR a symbolic link to it, so the tests find it all the same.
make_directory() {
    mkdir -p "$(dirname "$dir")"
    if [ "$(id -u)" = 0 ] && ! as_owner test -x "$(cd "$(dirname "$dir")" >/dev/null && pwd)"; then
        ln -s "$(mktemp -d /tmp/taskfind-pg-XXXXXX)" "$dir"
    else
        mkdir -p "$dir"
    fi
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$(cd "$dir" >/dev/null && pwd -P)"
    return 0
}

remove_directory() {
    [ -L "$dir" ] && rm -rf "$(readlink "$dir")"
    rm -rf "$dir"
}

run() {
    # The server runs in its data directory: the socket's must be absolute,
    # and reachable by the server's user without the link.
    dir=$(cd "$dir" >/dev/null && pwd -P)
    # No fsync: the cluster lives as long as one test run. A benchmark of
    # durable writes sets PG_FSYNC=on. A small WAL keeps the build tree's
    # disk use near the databases' own.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$wait_seconds" \
        -o "-k $dir -c listen_addresses= -c fsync=${PG_FSYNC:-off} -c max_connections=200 -c max_wal_size=64MB -c min_wal_size=32MB" start >/dev/null || {
        cat "$dir/server.log" >&2
        exit 1
    }
}

case "$action" in
start)
    if [ ! -x "$bin/initdb" ]; then
        echo "PostgreSQL 15 is not installed; install it with: sudo apt-get install postgresql-15" >&2
        exit 1
    fi
    stop
    remove_directory
    # The socket's path must fit a Unix socket address.
    if [ ${#dir} -gt 90 ]; then
        echo "the cluster directory $dir is too long for a Unix socket path" >&2
        exit 1
    fi
    make_directory
    dir=$(cd "$dir" >/dev/null && pwd -P)
    as_owner "$bin/initdb" -D "$dir/data" -U taskfind -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        exit 1
    }
    run
    ;;
resume)
    run
    ;;
stop)
    stop
    ;;
remove)
    stop
    remove_directory
    ;;
*)
    echo "usage: cluster.sh start|stop|resume|remove DIR" >&2
    exit 2
    ;;
esac
