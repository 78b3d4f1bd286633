# start_nginx DIR ROOT: an nginx of the test's own serving ROOT on a free
# loopback port, everything it writes inside DIR; sets NGINX_URL and
# NGINX_PID. The access log (DIR/access.log) holds one line a request:
# REQUEST|RANGE|STATUS|BODY-BYTES|IF-RANGE. stop_nginx stops it (the
# caller's EXIT trap should call it). Returns 1 when nginx is missing or
# does not start.
start_nginx() {
  local dir=$1 root=$2 nginx port attempt i
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || return 1
  mkdir -p "$dir/tmp"
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    {
      [ "$(id -u)" -eq 0 ] && echo "user root;"
      cat <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    log_format ranges escape=none '\$request|\$http_range|\$status|\$body_bytes_sent|\$http_if_range';
    access_log $dir/access.log ranges;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $root;
        location / { }
    }
}
CONF
    } >"$dir/nginx.conf"
    "$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" -g "daemon off;" 2>>"$dir/start.err" &
    NGINX_PID=$!
    for i in $(seq 100); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        NGINX_URL="http://127.0.0.1:$port/"
        return 0
      fi
      sleep 0.05
    done
    kill -9 "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
  done
  NGINX_PID=
  return 1
}

stop_nginx() {
  [ -n "${NGINX_PID:-}" ] || return 0
  kill "$NGINX_PID" 2>/dev/null
  wait "$NGINX_PID" 2>/dev/null
  NGINX_PID=
}
