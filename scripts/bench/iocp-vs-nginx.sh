#!/usr/bin/env bash
# Requests per second and server CPU per request of the completion-port layer
# (a tiny HTTP connection class, 4 workers) beside nginx (4 worker processes)
# serving the same small response, both under the same wrk load on loopback,
# at 2 and 4 wrk threads. Pairs in alternating order, QM_BENCH_ROUNDS of them
# (6); prints each pair's ratio of requests per second (and each side's CPU
# microseconds per request) and their min / median / max. A run with an
# answer that is no success, or a failed request, stops the script. Free
# loopback ports; not pinned (nginx runs outside the pinned program). Not
# part of the test run.
#   bash scripts/bench/iocp-vs-nginx.sh       (QM_BENCH_SECONDS=5 a side)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_bench_build IOCHttpBench

# A private nginx on a free loopback port.
. scripts/bench/private-nginx.sh
port=$(free_loopback_port)
start_private_nginx "$port" 'location / { default_type text/plain; return 200 "Hello, world!"; }' \
  'keepalive_requests 1000000;'

export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/"
QM_BENCH_NGINX_PID=$(cat "$nginx_dir/nginx.pid")
export QM_BENCH_NGINX_PID
QM_BENCH_CPUS=none qm_bench_pairs --show server_cpu_us_per_req \
  --pair 'completion port, wrk -t2|foundation/net/IOCHttpBench:BM_CompletionPortHttp/4/2|foundation/net/IOCHttpBench:BM_NginxSameResponse/2|requests_per_s=requests/s' \
  --pair 'completion port, wrk -t4|foundation/net/IOCHttpBench:BM_CompletionPortHttp/4/4|foundation/net/IOCHttpBench:BM_NginxSameResponse/4|requests_per_s=requests/s' \
  -- "$@"
