#!/usr/bin/env bash
# Requests per second of the completion-port layer (a tiny HTTP connection
# class, 4 workers) beside nginx serving the same small response, both under
# the same wrk load on loopback in one run. Not part of the test run.
#   bash scripts/bench/ioc_http.sh            (QM_BENCH_SECONDS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if ((${#need[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null
fi

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target IOCHttpBench

# A private nginx on a loopback port, with its own prefix, pid and logs.
dir=$(mktemp -d /tmp/qm-nginx-XXXXXX)
port=18089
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
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf"
trap 'kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; sleep 0.5; rm -rf "$dir"' EXIT
for _ in $(seq 50); do [ -s "$dir/nginx.pid" ] && break; sleep 0.1; done

export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/"
"$build/foundation/IOCHttpBench"
