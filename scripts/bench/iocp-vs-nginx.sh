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

# A private nginx on a loopback port.
. scripts/bench/private-nginx.sh
port=${QM_BENCH_NGINX_PORT:-18089}
start_private_nginx "$port" 'location / { default_type text/plain; return 200 "Hello, world!"; }' \
  'keepalive_requests 1000000;'

export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/"
QM_BENCH_NGINX_PID=$(cat "$nginx_dir/nginx.pid")
export QM_BENCH_NGINX_PID
"$build/foundation/net/IOCHttpBench" "$@"
