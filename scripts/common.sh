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
# The operator's tool reads other sites' XML exports with libxml2.
build_packages=(g++ cmake make libxml2-dev)

# sbin PROGRAM: the path of PROGRAM, looked for in the sbin folders too.
sbin() {
    PATH="$PATH:/usr/sbin:/sbin" command -v "$1"
}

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

# process_start_time PID: prints when the process PID started (in clock
# ticks since boot), so that a PID the system has given to another process
# since is told apart; fails when there is no such process or it has ended
# and awaits reaping.
process_start_time() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The fields after the command name, which may hold spaces: the state
    # first, the start time twentieth.
    read -r -a fields <<<"${stat##*) }"
    [ "${fields[0]}" != Z ] || return 1
    echo "${fields[19]}"
}

# Processes that stop_server had to kill because SIGTERM did not end them
# within 5 s.
unended_servers=()

# start_responders LOG WHERE DIR CHILDREN PROGRAM [OPTION...]: CHILDREN
# processes of PROGRAM in the folder DIR, started by spawn-fcgi (with its
# OPTIONs) on a new listening socket, which they share: a Unix socket at
# WHERE, or with WHERE a port number, 127.0.0.1:WHERE. They run detached, in
# sessions of their own, once spawn-fcgi has ended; each is added to
# started_servers as PID:START (see process_start_time) to be stopped like a
# server. Their PIDs are left in WHERE.pids for a Unix socket, in
# LOG-WHERE.pids for a port. spawn-fcgi's messages go to LOG.
start_responders() {
    local log=$1 where=$2 dir=$3 children=$4 program=$5 listen at pid_file pid start count=0
    shift 5
    if [[ $where =~ ^[0-9]+$ ]]; then
        listen=(-a 127.0.0.1 -p "$where")
        at=127.0.0.1:$where
        pid_file=$log-$where.pids
    else
        listen=(-s "$where")
        at=$where
        pid_file=$where.pids
    fi
    rm -f "$pid_file"
    if ! "$(sbin spawn-fcgi)" -F "$children" "${listen[@]}" \
        -P "$pid_file" -d "$dir" "$@" -- "$program" </dev/null >>"$log" 2>&1; then
        echo "spawn-fcgi could not start $program on $at." >&2
        sed 's/^/  | /' "$log" >&2
        return 1
    fi
    # The PID file holds one line for each child, the last without its LF.
    while read -r pid || [ -n "$pid" ]; do
        if start=$(process_start_time "$pid"); then
            started_servers+=("$pid:$start")
            count=$((count + 1))
        fi
    done <"$pid_file"
    if [ "$count" -ne "$children" ] || { [ "${listen[0]}" = -s ] && [ ! -S "$where" ]; }; then
        echo "Only $count of $children processes of $program serve $at." >&2
        return 1
    fi
}

# stop_server PID: stops a server started by start_server, with its process
# group, and waits for it. With PID:START, stops a process of
# start_responders, while it is still the process that was started.
stop_server() {
    local entry=$1 pid=${1%%:*} i tries
    if [ "$pid" = "$entry" ]; then
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    elif [ "$(process_start_time "$pid")" = "${entry#*:}" ]; then
        # Not a child of this shell: its end can only be polled for.
        kill -TERM "$pid" 2>/dev/null || true
        for ((tries = 0; tries < 50; tries++)); do
            [ "$(process_start_time "$pid")" = "${entry#*:}" ] || break
            sleep 0.1
        done
        if [ "$tries" -eq 50 ]; then
            unended_servers+=("$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))")
            kill -KILL "$pid" 2>/dev/null || true
            echo "Process ${unended_servers[-1]} did not end within 5 s of SIGTERM: killed." >&2
        fi
    fi
    for i in "${!started_servers[@]}"; do
        [ "${started_servers[$i]}" != "$entry" ] || unset 'started_servers[i]'
    done
}

# stop_servers: stops every server still running, the latest first.
stop_servers() {
    local i pids=("${started_servers[@]}")
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_server "${pids[$i]}"
    done
}

# built_program BUILD_DIR NAME: prints the path of the program NAME
# (quillnote, quillnote-confirm, quillnote-list, quillnote-admin) as the build
# in BUILD_DIR made it, in the build folder itself or one level below; fails
# when it has not been built.
built_program() {
    local found
    found=$(find "$1" -maxdepth 2 \( -name 'demo-*' -o -name 'web-tests' \) -prune -o \
        -type f -name "$2" -perm -u+x -print -quit 2>/dev/null)
    [ -n "$found" ] && echo "$found"
}

# The guestbook's programs besides quillnote, by their file names in a laid-out
# cgi-bin folder: the next step, which the servers map to /cgi-bin/confirm, and
# the list page, mapped to /cgi-bin/guestbook.
guestbook_programs=(quillnote-confirm quillnote-list)

# lay_out_site DEST BUILD_DIR: the sample site (htdocs/, cgi-bin/, templates/)
# copied to DEST, which must not exist, with the programs built in BUILD_DIR
# in cgi-bin/. The sample stand-in for the next step is left out: the real one
# answers /cgi-bin/confirm.
lay_out_site() {
    local program path
    cp -R "$(dirname "${BASH_SOURCE[0]}")/../site" "$1"
    rm "$1/cgi-bin/confirm"
    for program in quillnote "${guestbook_programs[@]}"; do
        path=$(built_program "$2" "$program") || {
            echo "No built $program in $2." >&2
            return 1
        }
        cp "$path" "$1/cgi-bin/$program"
        chmod 0755 "$1/cgi-bin/$program"
    done
}

# write_guestbook_config FILE DATABASE TEMPLATE [LINE...]: the configuration
# of the next step and the list page, with the database file DATABASE and the
# list page's template TEMPLATE, and each LINE (a "key = value" setting) after
# those.
write_guestbook_config() {
    local file=$1 database=$2 template=$3
    shift 3
    {
        echo "# Written by $(basename "$0"); the settings are described in quillnote.conf(5)."
        echo "database = $database"
        echo "list_url = /cgi-bin/guestbook"
        echo "site_template = $template"
        printf '%s\n' "$@"
    } >"$file"
}

# form_of_page PAGE: the body that pressing "Update" on quillnote's page, in
# the file PAGE (with its header block or without), posts: its hidden fields
# and the button, URL-encoded.
form_of_page() {
    # Byte by byte, whatever the locale.
    local LC_ALL=C line name value encoded i c
    local -a pairs=()
    while IFS= read -r line; do
        name=${line#<INPUT TYPE=hidden NAME=}
        name=${name%% *}
        value=${line#* VALUE=\"}
        value=${value%\">}
        value=$(printf '%s' "$value" | sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&#39;/'"'"'/g; s/&amp;/\&/g')
        encoded=""
        for ((i = 0; i < ${#value}; i++)); do
            c=${value:i:1}
            case $c in
                [A-Za-z0-9.~_-]) encoded+=$c ;;
                *) encoded+=$(printf '%%%02X' "'$c") ;;
            esac
        done
        pairs+=("$name=$encoded")
    done < <(tr -d '\r' <"$1" | grep '^<INPUT TYPE=hidden NAME=')
    pairs+=(pushbutton=Update)
    (IFS='&' && echo "${pairs[*]}")
}

# add_browser_packages: adds to the array packages the Debian packages that
# the browser checks of tests/web need and that are not on PATH already:
# Node.js, npm, and Chromium unless CHROMIUM names a browser.
add_browser_packages() {
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    [ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null 2>&1 || packages+=(chromium)
}

# set_up_browser_checks DIR CACHE: Node.js 18 or later, and DIR/node_modules
# made from DIR/package-lock.json by npm ci, made again when a package locked
# there (playwright-core, axe-core) is missing from it or has another version;
# npm's cache goes in CACHE (HOME may not be writable). Sets chromium, the
# browser the checks drive: CHROMIUM, or chromium on PATH. Fails when Node.js
# is older.
set_up_browser_checks() {
    local dir=$1 cache=$2
    # shellcheck disable=SC2034  # read by the scripts that call this
    chromium=${CHROMIUM:-$(command -v chromium)}
    if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
        echo "FAIL browser checks: Node.js 18 or later is needed, found $(node --version)" >&2
        return 1
    fi
    if ! node -e '
        const fs = require("fs");
        const locked = JSON.parse(fs.readFileSync(process.argv[1] + "/package-lock.json", "utf8")).packages;
        for (const [where, { version }] of Object.entries(locked)) {
            if (where !== "") {
                const have = JSON.parse(fs.readFileSync(process.argv[1] + "/" + where + "/package.json", "utf8"));
                if (have.version !== version) process.exit(1);
            }
        }
    ' "$dir" 2>/dev/null; then
        echo "Installing the browser checks' packages (npm ci) ..."
        (cd "$dir" && npm_config_cache="$cache" npm_config_update_notifier=false \
            npm ci --no-audit --no-fund --loglevel=error) </dev/null
    fi
}

# run_lighttpd SITE CONF CONFIG PORT: runs lighttpd in the foreground with
# CONF (the site's own lighttpd.conf, or one that includes it), serving the
# laid-out SITE on 127.0.0.1:PORT, with CONFIG as the guestbook's
# configuration.
run_lighttpd() {
    QUILLNOTE_SITE=$1 QUILLNOTE_CONFIG=$3 QUILLNOTE_PORT=$4 exec "$(sbin lighttpd)" -D -f "$2"
}

# run_fcgiwrap SOCKET CHILDREN: fcgiwrap with CHILDREN processes on a Unix
# socket, put in place by spawn-fcgi. Run as root, it takes the account in
# server_user (and the socket too).
run_fcgiwrap() {
    local socket=$1 children=$2 as=()
    [ -z "${server_user:-}" ] || as=(-u "$server_user" -g "$server_group" -U "$server_user" -G "$server_group")
    exec "$(sbin spawn-fcgi)" -n -s "$socket" -M 0660 "${as[@]}" -- \
        "$(sbin fcgiwrap)" -c "$children"
}

# run_httpd DIR PORT BODY MODULE...: Apache httpd in the foreground, with
# its files in DIR, listening on 127.0.0.1:PORT, with the MODULEs loaded from
# Debian's modules folder (an MPM among them: mpm_event, mpm_prefork) and
# BODY, the rest of the configuration, after them. Run as root, the children
# take the account in server_user.
run_httpd() {
    local dir=$1 port=$2 body=$3 module
    shift 3
    mkdir -p "$dir"
    {
        cat <<EOF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$dir/httpd.pid"
DefaultRuntimeDir "$dir"
ErrorLog "$dir/error.log"
LogLevel warn
Timeout 30
EOF
        for module in "$@"; do
            echo "LoadModule ${module}_module /usr/lib/apache2/modules/mod_$module.so"
        done
        [ -z "${server_user:-}" ] || printf 'User %s\nGroup %s\n' "$server_user" "$server_group"
        printf '%s\n' "$body"
    } >"$dir/httpd.conf"
    exec "$(sbin apache2)" -d "$dir" -f "$dir/httpd.conf" -D FOREGROUND
}

# run_nginx DIR ROOT HTTP SERVER PORT: nginx in the foreground, with its files
# in DIR, serving the files under ROOT on 127.0.0.1:PORT. HTTP is added to the
# http block (upstream blocks), SERVER to the server block (the locations that
# pass requests on: each includes DIR/fastcgi_params, the CGI variables). Run
# as root, the workers take the account in server_user.
run_nginx() {
    local dir=$1 root=$2 http=$3 server=$4 port=$5
    mkdir -p "$dir/temp"
    cat >"$dir/fastcgi_params" <<EOF
fastcgi_param QUERY_STRING \$query_string;
fastcgi_param REQUEST_METHOD \$request_method;
fastcgi_param CONTENT_TYPE \$content_type;
fastcgi_param CONTENT_LENGTH \$content_length;
fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
fastcgi_param REQUEST_URI \$request_uri;
fastcgi_param DOCUMENT_URI \$document_uri;
fastcgi_param DOCUMENT_ROOT \$document_root;
fastcgi_param SERVER_PROTOCOL \$server_protocol;
fastcgi_param GATEWAY_INTERFACE CGI/1.1;
fastcgi_param SERVER_SOFTWARE nginx/\$nginx_version;
fastcgi_param REMOTE_ADDR \$remote_addr;
fastcgi_param REMOTE_PORT \$remote_port;
fastcgi_param SERVER_ADDR \$server_addr;
fastcgi_param SERVER_PORT \$server_port;
fastcgi_param SERVER_NAME \$server_name;
EOF
    {
        [ -z "${server_user:-}" ] || echo "user $server_user $server_group;"
        cat <<EOF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log error;
events {
    worker_connections 256;
}
http {
    access_log off;
    client_body_temp_path $dir/temp/body;
    fastcgi_temp_path $dir/temp/fastcgi;
    proxy_temp_path $dir/temp/proxy;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    types {
        text/html html;
    }
    default_type application/octet-stream;
    # Larger bodies would be refused with 413 (the default is 1 MiB).
    client_max_body_size 8m;
$http
    server {
        listen 127.0.0.1:$port;
        root $root;
        index index.html;
$server
    }
}
EOF
    } >"$dir/nginx.conf"
    exec "$(sbin nginx)" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;'
}
