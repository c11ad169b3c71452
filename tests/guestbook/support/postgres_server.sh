#!/usr/bin/env bash
# A private PostgreSQL server for the tests: `start DIR` makes a cluster in
# DIR/data and serves it on a Unix socket in DIR, on no TCP port, as an
# unprivileged user (nobody when run as root); `stop DIR` stops it and
# removes DIR. The system's own cluster is never touched. Exit status 77:
# postgresql-15 is not installed. POSTGRES_OPTIONS replaces the server
# settings that make a test server fast (fsync=off; empty for the defaults,
# as a benchmark wants them).
set -euo pipefail
bin=${POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
options=${POSTGRES_OPTIONS--c fsync=off}
command=${1:?start or stop}
dir=${2:?a folder}
case $dir in
/*) ;;
*) dir=$PWD/$dir ;;
esac

# From /, since the caller's folder may be out of nobody's reach, and the
# server's tools would say so on every start.
as_owner() {
    if [ "$(id -u)" = 0 ]; then
        (cd / && runuser -u nobody -- "$@")
    else
        "$@"
    fi
}

case $command in
start)
    if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
        echo "postgresql-15 is not installed ($bin/initdb)" >&2
        exit 77
    fi
    # What a run that was cut short left behind.
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" --pgdata="$dir/data" --wait --silent --mode=immediate stop || true
    fi
    rm -rf "$dir"
    # Not -p: a folder that someone made in its place meanwhile is refused.
    mkdir "$dir"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir"
    chmod 0755 "$dir"
    # No sync (and for the tests no fsync): a test server's data dies with its folder.
    as_owner "$bin/initdb" --pgdata="$dir/data" --username=quillnote --auth=trust --encoding=UTF8 \
        --locale=C.UTF-8 --no-sync --no-instructions >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bin/pg_ctl" --pgdata="$dir/data" --log="$dir/server.log" --wait --silent \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' $options -c max_connections=200" \
        start || { cat "$dir/server.log" >&2; exit 1; }
    ;;
restart)
    as_owner "$bin/pg_ctl" --pgdata="$dir/data" --log="$dir/server.log" --wait --silent \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' $options -c max_connections=200" \
        start
    ;;
kill)
    as_owner "$bin/pg_ctl" --pgdata="$dir/data" --wait --silent --mode=immediate stop
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$bin/pg_ctl" --pgdata="$dir/data" --wait --silent --mode=fast stop || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "unknown command $command" >&2
    exit 2
    ;;
esac
