# Sourced by the benchmark scripts: a private nginx on a loopback port, with
# its own prefix, pid and logs in $nginx_dir, stopped when the script exits.
#   start_private_nginx PORT "server directives" ["http directives"]
# "@DIR@" in the directives stands for $nginx_dir.

stop_private_nginx() {
  local pid
  pid=$(cat "$nginx_dir/nginx.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$nginx_dir"
}

start_private_nginx() {
  local port=$1 server=$2 http=${3:-}
  nginx_dir=$(mktemp -d /tmp/qm-nginx-XXXXXX)
  # nginx's workers run as www-data: they must be able to read what it serves.
  chmod 755 "$nginx_dir"
  server=${server//@DIR@/$nginx_dir}
  cat >"$nginx_dir/nginx.conf" <<CONF
worker_processes 4;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  $http
  server {
    listen 127.0.0.1:$port;
    $server
  }
}
CONF
  trap stop_private_nginx EXIT
  /usr/sbin/nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
  for _ in $(seq 50); do [ -s "$nginx_dir/nginx.pid" ] && break; sleep 0.1; done
}
