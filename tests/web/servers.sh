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

sbin() {
    PATH="$PATH:/usr/sbin:/sbin" command -v "$1"
}

# run_lighttpd_sites DIR SITES PORT: the site's own lighttpd.conf (mod_cgi),
# with the two copies that lack a file added.
run_lighttpd_sites() {
    local dir=$1 sites=$2 port=$3
    mkdir -p "$dir"
    cat >"$dir/lighttpd.conf" <<EOF
include "$sites/sound/lighttpd.conf"
alias.url += (
    "/no-template/cgi-bin/" => "$sites/no-template/cgi-bin/",
    "/no-config/cgi-bin/" => "$sites/no-config/cgi-bin/",
)
\$HTTP["url"] =~ "^/(no-template|no-config)/cgi-bin/quillnote\$" {
    cgi.assign = ("" => "")
    cgi.execute-x-only = "enable"
}
EOF
    run_lighttpd "$sites/sound" "$dir/lighttpd.conf" "$port"
}

# run_apache DIR MPM CGI_MODULE SITES PORT: Apache httpd with the MPM (event,
# prefork) and the CGI module (cgid, cgi) named.
run_apache() {
    local dir=$1 mpm=$2 cgi=$3 sites=$4 port=$5 modules=/usr/lib/apache2/modules module copy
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
        for module in "mpm_$mpm" authz_core alias dir mime "$cgi"; do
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
ScriptAliasMatch "^/cgi-bin/(quillnote|confirm)\$" "$sites/sound/cgi-bin/\$1"
ScriptAliasMatch "^/(no-template|no-config)/cgi-bin/quillnote\$" "$sites/\$1/cgi-bin/quillnote"
EOF
        for copy in sound no-template no-config; do
            printf '<Directory "%s/%s/cgi-bin">\n    Require all granted\n</Directory>\n' "$sites" "$copy"
        done
    } >"$dir/httpd.conf"
    exec "$(sbin apache2)" -d "$dir" -f "$dir/httpd.conf" -D FOREGROUND
}

# run_fcgiwrap SOCKET CHILDREN: fcgiwrap with CHILDREN processes on a Unix
# socket, put in place by spawn-fcgi.
run_fcgiwrap() {
    local socket=$1 children=$2 as=()
    [ -z "$server_user" ] || as=(-u "$server_user" -g "$server_group" -U "$server_user" -G "$server_group")
    exec "$(sbin spawn-fcgi)" -n -s "$socket" -M 0660 "${as[@]}" -- "$(sbin fcgiwrap)" -c "$children"
}

# run_nginx DIR SOCKET SITES PORT: nginx passing the programs to the fcgiwrap
# at SOCKET.
run_nginx() {
    local dir=$1 socket=$2 sites=$3 port=$4
    mkdir -p "$dir/temp"
    cat >"$dir/fastcgi.conf" <<EOF
fastcgi_pass unix:$socket;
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
        [ -z "$server_user" ] || echo "user $server_user $server_group;"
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
    server {
        listen 127.0.0.1:$port;
        root $sites/sound/htdocs;
        index index.html;
        location ~ ^/cgi-bin/(quillnote|confirm)\$ {
            fastcgi_param SCRIPT_FILENAME $sites/sound/cgi-bin/\$1;
            include $dir/fastcgi.conf;
        }
        location ~ ^/(no-template|no-config)/cgi-bin/quillnote\$ {
            fastcgi_param SCRIPT_FILENAME $sites/\$1/cgi-bin/quillnote;
            include $dir/fastcgi.conf;
        }
        location /cgi-bin/ {
            return 404;
        }
    }
}
EOF
    } >"$dir/nginx.conf"
    exec "$(sbin nginx)" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;'
}
