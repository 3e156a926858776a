# Sourced by the benchmarks: serves a directory with nginx on a free port of
# 127.0.0.1, in the foreground, with its configuration, pid file, logs and
# temporary paths in a folder of the benchmark's own.
#
#   nginx_start ROOT PREFIX [WORKERS] [INDEX_PATH]
#       serves ROOT; PREFIX holds nginx's own files; WORKERS nginx worker
#       processes (default 1); INDEX_PATH is the path asked to see that it
#       serves (default /). Sets nginx_port and nginx_pid; returns 1 when
#       nginx did not start on any of five free ports.
#   nginx_stop
#
# Needs NGINX (the binary, default /usr/sbin/nginx) and curl.

NGINX=${NGINX:-/usr/sbin/nginx}
nginx_port=
nginx_pid=

nginx_free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_stop() {
    if [[ -n $nginx_pid ]]; then
        kill "$nginx_pid" 2>/dev/null
        wait "$nginx_pid" 2>/dev/null
    fi
    nginx_pid=
}

# One attempt on one port.
nginx_try() {
    local root=$1 prefix=$2 workers=$3 probe=$4 port=$5 i
    mkdir -p "$prefix"
    cat >"$prefix/nginx.conf" <<EOF
worker_processes $workers;
error_log $prefix/error.log;
pid $prefix/nginx.pid;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $prefix/client_body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$port;
        server_name localhost;
        root $root;
        index index.html;
    }
}
EOF
    local master=off
    ((workers > 1)) && master=on
    "$NGINX" -p "$prefix/" -e "$prefix/error.log" -c "$prefix/nginx.conf" \
        -g "daemon off; master_process $master;" </dev/null >"$prefix/stdout.log" 2>&1 &
    nginx_pid=$!
    for ((i = 0; i < 100; i++)); do
        if ! kill -0 "$nginx_pid" 2>/dev/null; then
            wait "$nginx_pid" 2>/dev/null
            nginx_pid=
            return 1
        fi
        [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$probe") == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

nginx_start() {
    local root=$1 prefix=$2 workers=${3:-1} probe=${4:-/} port _
    # nginx's worker processes may run as another user.
    chmod 755 "$root" 2>/dev/null
    for _ in 1 2 3 4 5; do
        port=$(nginx_free_port) || return 1
        if nginx_try "$root" "$prefix" "$workers" "$probe" "$port"; then
            nginx_port=$port
            return 0
        fi
        nginx_stop
    done
    cat "$prefix/error.log" "$prefix/stdout.log" >&2 2>/dev/null
    return 1
}
