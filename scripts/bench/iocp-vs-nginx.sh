#!/usr/bin/env bash
# Requests per second and server CPU per request of the completion-port layer
# (a tiny HTTP connection class, 4 workers) beside nginx (4 worker processes)
# serving the same small response, both under the same wrk load on loopback
# in one run, each at 2 and 4 wrk threads with wrk's own CPU beside it. Not
# part of the test run.
#   bash scripts/bench/iocp-vs-nginx.sh       (QM_BENCH_SECONDS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/bench/setup-bench.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target IOCHttpBench

# A private nginx on a loopback port, with its own prefix, pid and logs.
dir=$(mktemp -d /tmp/qm-nginx-XXXXXX)
port=${QM_BENCH_NGINX_PORT:-18089}
cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location / { default_type text/plain; return 200 "Hello, world!"; }
  }
}
CONF
stop_nginx() {
  local pid
  pid=$(cat "$dir/nginx.pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
}
trap stop_nginx EXIT
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf"
for _ in $(seq 50); do [ -s "$dir/nginx.pid" ] && break; sleep 0.1; done

export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/"
QM_BENCH_NGINX_PID=$(cat "$dir/nginx.pid")
export QM_BENCH_NGINX_PID
"$build/foundation/net/IOCHttpBench" "$@"
