# shellcheck shell=bash
# The web servers of the web tests, from Debian's packages, each with private
# configuration files in a folder of its own: sourced by tests/web/run, after
# scripts/common.sh. Each run_* function writes its configuration and ends by
# exec'ing the server in the foreground, so that start_server and
# start_on_free_port can start it and stop_server can stop it.
#
# Every server serves the same three laid-out copies of the sample site, under
# SITES: sound/ (its htdocs/ is the document root, its programs are at
# /cgi-bin/quillnote and /cgi-bin/confirm), no-template/ and no-config/ (the
# same site without its template or its guestbook.cfg, at
# /no-template/cgi-bin/quillnote and /no-config/cgi-bin/quillnote). Nothing
# else under a cgi-bin folder is served or run.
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

# run_lighttpd_sites DIR SITES GATEWAY PORT: the site's own lighttpd.conf
# (mod_cgi), with the two copies that lack a file added. With GATEWAY
# "fastcgi", each copy's quillnote is a FastCGI responder instead, started by
# lighttpd's mod_fastcgi (four processes for the sound copy, one for each
# other), its sockets in DIR.
run_lighttpd_sites() {
    local dir=$1 sites=$2 gateway=$3 port=$4 copy url procs
    mkdir -p "$dir"
    {
        cat <<EOF
include "$sites/sound/lighttpd.conf"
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
            for copy in sound no-template no-config; do
                url=/$copy/cgi-bin/quillnote procs=1
                [ "$copy" != sound ] || url=/cgi-bin/quillnote procs=4
                # mod_cgi, which the site's own file assigns to this URL,
                # must leave it to mod_fastcgi; and no file is looked for
                # under the document root.
                cat <<EOF
\$HTTP["url"] == "$url" {
    cgi.assign = ()
    fastcgi.server = ("$url" => ((
        "bin-path" => "$sites/$copy/cgi-bin/quillnote",
        "socket" => "$dir/$copy",
        "max-procs" => $procs,
        "check-local" => "disable",
    )))
}
EOF
            done
        fi
    } >"$dir/lighttpd.conf"
    run_lighttpd "$sites/sound" "$dir/lighttpd.conf" "$port"
}

# run_apache DIR MPM CGI_MODULE SITES RESPONDERS PORT: Apache httpd with the
# MPM (event, prefork) and the CGI module (cgid, cgi) named. With RESPONDERS
# set, each copy's quillnote is passed by mod_proxy_fcgi to the program itself
# as a FastCGI responder, on the socket named after the copy in the folder
# RESPONDERS; only /cgi-bin/confirm is left to the CGI module.
run_apache() {
    local dir=$1 mpm=$2 cgi=$3 sites=$4 responders=$5 port=$6 modules=/usr/lib/apache2/modules module copy url
    local programs=(authz_core alias dir mime "$cgi")
    [ -z "$responders" ] || programs+=(proxy proxy_fcgi)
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
        for module in "mpm_$mpm" "${programs[@]}"; do
            echo "LoadModule ${module}_module $modules/mod_$module.so"
        done
        [ "$cgi" != cgid ] || echo "ScriptSock \"$dir/cgid.sock\""
        [ -z "$server_user" ] || printf 'User %s\nGroup %s\n' "$server_user" "$server_group"
        cat <<EOF
<IfModule mpm_prefork_module>
    StartServers 8
    MinSpareServers 8
    MaxSpareServers 40
    MaxRequestWorkers 64
</IfModule>
TypesConfig /dev/null
AddType "text/html; charset=utf-8" .html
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
ScriptAliasMatch "^/cgi-bin/(quillnote|confirm)\$" "$sites/sound/cgi-bin/\$1"
ScriptAliasMatch "^/(no-template|no-config)/cgi-bin/quillnote\$" "$sites/\$1/cgi-bin/quillnote"
EOF
        else
            echo "ScriptAliasMatch \"^/cgi-bin/confirm\$\" \"$sites/sound/cgi-bin/confirm\""
            # A host name of its own for each socket: workers that differ only
            # in their socket could be taken for one.
            for copy in sound no-template no-config; do
                url=/$copy/cgi-bin/quillnote
                [ "$copy" != sound ] || url=/cgi-bin/quillnote
                echo "ProxyPassMatch \"^$url\$\" \"unix:$responders/$copy|fcgi://$copy/\""
            done
        fi
        for copy in sound no-template no-config; do
            printf '<Directory "%s/%s/cgi-bin">\n    Require all granted\n</Directory>\n' "$sites" "$copy"
        done
    } >"$dir/httpd.conf"
    exec "$(sbin apache2)" -d "$dir" -f "$dir/httpd.conf" -D FOREGROUND
}

# run_nginx_sites DIR FCGIWRAP_SOCKET SITES RESPONDERS KEEP PORT: nginx
# passing /cgi-bin/confirm to the fcgiwrap at FCGIWRAP_SOCKET, and each copy's
# quillnote either to the same fcgiwrap (RESPONDERS empty) or to the program
# itself as a FastCGI responder, on the socket named after the copy in the
# folder RESPONDERS. With KEEP "keep", nginx keeps its connections to the
# responders open between requests.
run_nginx_sites() {
    local dir=$1 fcgiwrap=$2 sites=$3 responders=$4 keep=$5 port=$6 http="" copy
    local sound="fastcgi_pass unix:$fcgiwrap;" others="fastcgi_pass unix:$fcgiwrap;"
    if [ -n "$responders" ]; then
        for copy in sound no-template no-config; do
            http+="upstream $copy { server unix:$responders/$copy;"
            [ "$keep" != keep ] || http+=" keepalive 4;"
            http+=$' }\n'
        done
        # A variable names one of the upstream blocks above.
        sound="fastcgi_pass sound;"
        others="fastcgi_pass \$1;"
        # A responder closes its idle kept connection when another connection
        # waits, and nginx may have picked that connection for a request
        # just then: a POST is tried again on a new connection only with
        # non_idempotent (safe here: nothing was read, and the program
        # changes nothing).
        if [ "$keep" = keep ]; then
            sound+=" fastcgi_keep_conn on; fastcgi_next_upstream error non_idempotent;"
            others+=" fastcgi_keep_conn on; fastcgi_next_upstream error non_idempotent;"
        fi
    fi
    run_nginx "$dir" "$sites/sound/htdocs" "$http" "
location = /cgi-bin/confirm {
    fastcgi_pass unix:$fcgiwrap;
    fastcgi_param SCRIPT_FILENAME $sites/sound/cgi-bin/confirm;
    include $dir/fastcgi_params;
}
location = /cgi-bin/quillnote {
    $sound
    fastcgi_param SCRIPT_FILENAME $sites/sound/cgi-bin/quillnote;
    include $dir/fastcgi_params;
}
location ~ ^/(no-template|no-config)/cgi-bin/quillnote\$ {
    $others
    fastcgi_param SCRIPT_FILENAME $sites/\$1/cgi-bin/quillnote;
    include $dir/fastcgi_params;
}
location /cgi-bin/ {
    return 404;
}" "$port"
}
