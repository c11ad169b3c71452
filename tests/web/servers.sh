# shellcheck shell=bash
# The web servers of the web tests, from Debian's packages, each with private
# configuration files in a folder of its own: sourced by tests/web/run, after
# scripts/common.sh. Each run_* function writes its configuration and ends by
# exec'ing the server in the foreground, so that start_server and
# start_on_free_port can start it and stop_server can stop it.
#
# Every server serves the same three laid-out copies of the sample site, under
# SITES: sound/ (its htdocs/ is the document root; its programs answer
# /cgi-bin/quillnote, /cgi-bin/confirm (quillnote-confirm, the next step) and
# /cgi-bin/guestbook (quillnote-list, the list page)), no-template/ and
# no-config/ (the same site without its template or its guestbook.cfg, at
# /no-template/cgi-bin/quillnote and /no-config/cgi-bin/quillnote). Nothing
# else under a cgi-bin folder is served or run. Each server hands the
# guestbook configuration CONFIG, a file of its own, to the next step and the
# list page in QUILLNOTE_CONFIG.
#
# Run as root, Apache's children and fcgiwrap take the account in
# server_user, which must be able to read the sites; nginx's workers too, so
# that they can reach fcgiwrap's socket.

if [ "$(id -u)" -eq 0 ]; then
    server_user=www-data
    server_group=www-data
else
    server_user=""
    server_group=""
fi

# The FastCGI responders of a server, by the name of their socket: each copy's
# quillnote, and the sound copy's next step (confirm) and list page
# (guestbook). responder_url NAME and responder_program SITES NAME give the
# URL each answers and its program.
responder_names=(sound no-template no-config confirm guestbook)
responder_url() {
    case $1 in
        sound) echo /cgi-bin/quillnote ;;
        confirm | guestbook) echo "/cgi-bin/$1" ;;
        *) echo "/$1/cgi-bin/quillnote" ;;
    esac
}
responder_program() {
    case $2 in
        confirm) echo "$1/sound/cgi-bin/quillnote-confirm" ;;
        guestbook) echo "$1/sound/cgi-bin/quillnote-list" ;;
        *) echo "$1/$2/cgi-bin/quillnote" ;;
    esac
}

# run_lighttpd_sites DIR SITES GATEWAY CONFIG PORT: the site's own
# lighttpd.conf (mod_cgi), with the two copies that lack a file added. With
# GATEWAY "fastcgi", each of the responders above is a FastCGI responder
# instead, started by lighttpd's mod_fastcgi (four processes of the sound
# copy's quillnote, two of the next step and of the list page, one for each
# other copy), their sockets in DIR. lighttpd starts a responder again when it
# has died.
run_lighttpd_sites() {
    local dir=$1 sites=$2 gateway=$3 config=$4 port=$5 name url procs
    mkdir -p "$dir"
    {
        cat <<EOF
include "$sites/sound/lighttpd.conf"
EOF
        # Run as root, lighttpd serves as the servers' account, as the other
        # servers do, so that the guestbook's files are that account's.
        [ -z "$server_user" ] || printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$server_user" "$server_group"
        cat <<EOF
alias.url += (
    "/no-template/cgi-bin/" => "$sites/no-template/cgi-bin/",
    "/no-config/cgi-bin/" => "$sites/no-config/cgi-bin/",
)
EOF
        if [ "$gateway" != fastcgi ]; then
            cat <<EOF
\$HTTP["url"] =~ "^/(no-template|no-config)/cgi-bin/quillnote\$" {
    cgi.assign = ("" => "")
    cgi.execute-x-only = "enable"
}
EOF
        else
            echo 'server.modules += ("mod_fastcgi")'
            for name in "${responder_names[@]}"; do
                url=$(responder_url "$name")
                case $name in
                    sound) procs=4 ;;
                    confirm | guestbook) procs=2 ;;
                    *) procs=1 ;;
                esac
                # mod_cgi, which the site's own file assigns to this URL,
                # must leave it to mod_fastcgi; and no file is looked for
                # under the document root.
                cat <<EOF
\$HTTP["url"] == "$url" {
    cgi.assign = ()
    fastcgi.server = ("$url" => ((
        "bin-path" => "$(responder_program "$sites" "$name")",
        "bin-environment" => ("QUILLNOTE_CONFIG" => "$config"),
        "socket" => "$dir/$name",
        "max-procs" => $procs,
        "check-local" => "disable",
    )))
}
EOF
            done
        fi
    } >"$dir/lighttpd.conf"
    [ -z "$server_user" ] || chown "$server_user:$server_group" "$dir"
    run_lighttpd "$sites/sound" "$dir/lighttpd.conf" "$config" "$port"
}

# run_apache DIR MPM CGI_MODULE SITES RESPONDERS CONFIG PORT: Apache httpd
# with the MPM (event, prefork) and the CGI module (cgid, cgi) named. With
# RESPONDERS set, mod_proxy_fcgi passes each URL of the responders above to
# its program as a FastCGI responder, on the socket of that name in the
# folder RESPONDERS.
run_apache() {
    local dir=$1 mpm=$2 cgi=$3 sites=$4 responders=$5 config=$6 port=$7 name body
    local modules=(authz_core alias dir mime env "$cgi")
    [ -z "$responders" ] || modules+=(proxy proxy_fcgi)
    body=$(
        [ "$cgi" != cgid ] || echo "ScriptSock \"$dir/cgid.sock\""
        cat <<EOF
<IfModule mpm_prefork_module>
    StartServers 8
    MinSpareServers 8
    MaxSpareServers 40
    MaxRequestWorkers 64
</IfModule>
TypesConfig /dev/null
AddType "text/html; charset=utf-8" .html
SetEnv QUILLNOTE_CONFIG "$config"
DocumentRoot "$sites/sound/htdocs"
DirectoryIndex index.html
<Directory />
    AllowOverride None
    Require all denied
</Directory>
<Directory "$sites/sound/htdocs">
    Require all granted
</Directory>
EOF
        if [ -z "$responders" ]; then
            cat <<EOF
ScriptAliasMatch "^/cgi-bin/quillnote\$" "$sites/sound/cgi-bin/quillnote"
ScriptAliasMatch "^/cgi-bin/confirm\$" "$sites/sound/cgi-bin/quillnote-confirm"
ScriptAliasMatch "^/cgi-bin/guestbook\$" "$sites/sound/cgi-bin/quillnote-list"
ScriptAliasMatch "^/(no-template|no-config)/cgi-bin/quillnote\$" "$sites/\$1/cgi-bin/quillnote"
EOF
        else
            # A host name of its own for each socket: workers that differ only
            # in their socket could be taken for one.
            for name in "${responder_names[@]}"; do
                echo "ProxyPassMatch \"^$(responder_url "$name")\$\" \"unix:$responders/$name|fcgi://$name/\""
            done
        fi
        for name in sound no-template no-config; do
            printf '<Directory "%s/%s/cgi-bin">\n    Require all granted\n</Directory>\n' "$sites" "$name"
        done
    )
    run_httpd "$dir" "$port" "$body" "mpm_$mpm" "${modules[@]}"
}

# run_nginx_sites DIR FCGIWRAP_SOCKET SITES RESPONDERS KEEP CONFIG PORT: nginx
# passing each URL of the responders above either to the fcgiwrap at
# FCGIWRAP_SOCKET, which runs the program as a CGI program (RESPONDERS empty),
# or to the program itself as a FastCGI responder, on the socket of that name
# in the folder RESPONDERS. With KEEP "keep", nginx keeps its connections to
# the responders open between requests.
run_nginx_sites() {
    local dir=$1 fcgiwrap=$2 sites=$3 responders=$4 keep=$5 config=$6 port=$7 http="" locations="" name pass
    for name in "${responder_names[@]}"; do
        pass="fastcgi_pass unix:$fcgiwrap;"
        if [ -n "$responders" ]; then
            http+="upstream $name { server unix:$responders/$name;"
            [ "$keep" != keep ] || http+=" keepalive 4;"
            http+=$' }\n'
            pass="fastcgi_pass $name;"
            # A responder closes its idle kept connection when another
            # connection waits, and nginx may have picked that connection for
            # a request just then: a POST is tried again on a new connection
            # only with non_idempotent (safe here: nothing was read; and a
            # post the next step did store is, sent again, answered as a
            # success and not stored twice).
            [ "$keep" != keep ] || pass+=" fastcgi_keep_conn on; fastcgi_next_upstream error non_idempotent;"
        fi
        locations+="
location = $(responder_url "$name") {
    $pass
    fastcgi_param SCRIPT_FILENAME $(responder_program "$sites" "$name");
    fastcgi_param QUILLNOTE_CONFIG $config;
    include $dir/fastcgi_params;
}"
    done
    run_nginx "$dir" "$sites/sound/htdocs" "$http" "$locations
location /cgi-bin/ {
    return 404;
}" "$port"
}
