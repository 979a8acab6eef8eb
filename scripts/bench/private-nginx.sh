# Sourced by the benchmark scripts: a private nginx on a loopback port, with
# its own prefix, pid and logs in $nginx_dir, stopped when the script exits.
#   start_private_nginx PORT "server directives" ["http directives"]
#                       ["main directives"] ["command that writes its files"]
# "@DIR@" in the directives and the command stands for $nginx_dir. It fails
# (and so stops the script) when nginx does not start.

stop_private_nginx() {
  local pid
  pid=$(cat "$nginx_dir/nginx.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$nginx_dir"
}

# A loopback port nothing listens on now.
free_loopback_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_private_nginx() {
  local port=$1 server=$2 http=${3:-} main=${4:-} files=${5:-}
  nginx_dir=$(mktemp -d /tmp/qm-nginx-XXXXXX)
  trap stop_private_nginx EXIT
  # nginx's workers run as www-data: they must be able to read what it serves.
  chmod 755 "$nginx_dir"
  mkdir -p "$nginx_dir/html"
  chmod 755 "$nginx_dir/html"
  server=${server//@DIR@/$nginx_dir}
  if [ -n "$files" ]; then ${files//@DIR@/$nginx_dir}; fi
  chmod -R a+rX "$nginx_dir"
  cat >"$nginx_dir/nginx.conf" <<CONF
$main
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
  /usr/sbin/nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
  for _ in $(seq 50); do [ -s "$nginx_dir/nginx.pid" ] && return 0; sleep 0.1; done
  echo "nginx did not start:" >&2
  cat "$nginx_dir/error.log" >&2
  return 1
}
