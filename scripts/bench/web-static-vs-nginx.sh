#!/usr/bin/env bash
# Requests per second of the web server on a 10 KB static page beside nginx
# serving the same file, both under the same wrk load on loopback, one
# request per connection. Prints both rates and their ratio. Not part of
# the test run. Either side not serving the page (a port in use, an error
# page) stops it with an error and a non-zero status instead of a rate.
#   bash scripts/bench/web-static-vs-nginx.sh   (QM_BENCH_SECONDS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/bench/setup-bench.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target WebStaticBench

# A private nginx serving the same page, closing after each answer.
. scripts/bench/private-nginx.sh
# A free loopback port unless one is named: a fixed one may be taken.
port=${QM_BENCH_NGINX_PORT:-$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
start_private_nginx "$port" 'root @DIR@/html; location / { default_type text/html; }'  'keepalive_timeout 0;'
mkdir -p "$nginx_dir/html"
head -c 10240 /dev/zero | tr '\0' x >"$nginx_dir/html/page.htm"

export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/page.htm"
"$build/web/WebStaticBench" "$@"
