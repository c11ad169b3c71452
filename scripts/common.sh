# Shared by the scripts in this folder: sourced, not run.

# need_packages PACKAGE...: installs the Debian packages that are missing, as
# root with apt-get; as another user, names them and fails.
need_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
    echo "Installing ${missing[*]} ..." >&2
    if [ -z "${QUILLNOTE_APT_UPDATED:-}" ]; then
        apt-get update -qq >&2 || return 1
        export QUILLNOTE_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# The packages that building the program needs; its tests need libgtest-dev too.
build_packages=(g++ cmake make)

# Servers on 127.0.0.1, started and stopped by the scripts (never through the
# system's service manager). Each runs in a process group of its own, so that
# stopping it also ends the workers it forked (fcgiwrap leaves its children
# running when only the parent is signalled) and a Ctrl-C reaches only the
# script, whose trap stops the servers.
started_servers=()

# port_in_use PORT: something accepts connections on 127.0.0.1:PORT.
port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# free_port [FROM]: prints a port on 127.0.0.1 that nothing listens on: the
# first one from FROM upward, or without FROM one picked at random below the
# kernel's range for outgoing connections.
free_port() {
    local port tries
    if [ $# -gt 0 ]; then
        for ((port = $1; port <= 65535; port++)); do
            port_in_use "$port" || {
                echo "$port"
                return 0
            }
        done
        return 1
    fi
    for ((tries = 0; tries < 100; tries++)); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
        port_in_use "$port" || {
            echo "$port"
            return 0
        }
    done
    return 1
}

# serving WHERE: the server answers at WHERE, a TCP port on 127.0.0.1 or
# unix:PATH for a socket.
serving() {
    case $1 in
        unix:*) [ -S "${1#unix:}" ] ;;
        *) port_in_use "$1" ;;
    esac
}

# start_server NAME LOG WHERE COMMAND...: runs COMMAND (a program, or a shell
# function that ends by exec'ing one) in the background, its output to LOG
# ("-" keeps the script's own), and waits up to 10 s until it serves at WHERE
# (see serving). Sets server_pid. Fails, with the log shown, when the server
# ends or does not come up in time.
start_server() {
    local name=$1 log=$2 where=$3 tries monitor=+m
    shift 3
    # With job control on, a background job gets a process group of its own.
    [[ $- != *m* ]] || monitor=-m
    set -m
    if [ "$log" = - ]; then
        "$@" </dev/null &
    else
        "$@" </dev/null >"$log" 2>&1 &
    fi
    server_pid=$!
    set "$monitor"
    started_servers+=("$server_pid")
    for ((tries = 0; tries < 100; tries++)); do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            break
        fi
        if serving "$where"; then
            return 0
        fi
        sleep 0.1
    done
    stop_server "$server_pid"
    echo "$name did not start at $where." >&2
    [ "$log" = - ] || sed 's/^/  | /' "$log" >&2
    return 1
}

# start_on_free_port NAME LOG COMMAND...: start_server on a free port, which
# is passed to COMMAND as its last argument; tried again on another port when
# a process took the first between the probe and the server's bind. Sets
# server_pid and server_port.
start_on_free_port() {
    local name=$1 log=$2 port
    shift 2
    for _ in 1 2 3; do
        port=$(free_port) || break
        if start_server "$name" "$log" "$port" "$@" "$port" 2>/dev/null; then
            server_port=$port
            return 0
        fi
    done
    echo "$name could not be started (last log below)." >&2
    sed 's/^/  | /' "$log" >&2
    return 1
}

# stop_server PID: stops a server started by start_server, with its process
# group, and waits for it.
stop_server() {
    local pid=$1 i
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for i in "${!started_servers[@]}"; do
        [ "${started_servers[$i]}" != "$pid" ] || unset 'started_servers[i]'
    done
}

# stop_servers: stops every server still running, the latest first.
stop_servers() {
    local i pids=("${started_servers[@]}")
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_server "${pids[$i]}"
    done
}

# lay_out_site DEST PROGRAM: the sample site (htdocs/, cgi-bin/, templates/)
# copied to DEST, which must not exist, with PROGRAM as cgi-bin/quillnote.
lay_out_site() {
    cp -R "$(dirname "${BASH_SOURCE[0]}")/../site" "$1"
    cp "$2" "$1/cgi-bin/quillnote"
    chmod 0755 "$1/cgi-bin/quillnote" "$1/cgi-bin/confirm"
}

# run_lighttpd SITE CONF PORT: runs lighttpd in the foreground with CONF (the
# site's own lighttpd.conf, or one that includes it), serving the laid-out SITE
# on 127.0.0.1:PORT.
run_lighttpd() {
    QUILLNOTE_SITE=$1 QUILLNOTE_PORT=$3 exec "$(PATH="$PATH:/usr/sbin:/sbin" command -v lighttpd)" -D -f "$2"
}
