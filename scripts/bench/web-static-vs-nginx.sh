#!/usr/bin/env bash
# Requests per second of the web server on a 10 KB static page beside nginx
# serving the same file, both under the same wrk load on loopback, one
# request per connection. Each side must first answer the page itself (a
# port in use or an error page stops it with an error and a non-zero status
# instead of a rate). Rounds in alternating order; prints each round's rates
# and ratio and their min / median / max. Free loopback ports; not pinned.
# Not part of the test run.
#   bash scripts/bench/web-static-vs-nginx.sh   (QM_BENCH_SECONDS=5 a side, QM_BENCH_ROUNDS=6)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_bench_build WebStaticBench
build=${QM_BENCH_BUILD:-build/bench}

# A private nginx serving the same page, closing after each answer.
. scripts/bench/private-nginx.sh
port=$(free_loopback_port)
start_private_nginx "$port" 'root @DIR@/html; location / { default_type text/html; }' 'keepalive_timeout 0;'
head -c 10240 /dev/zero | tr '\0' x >"$nginx_dir/html/page.htm"
chmod a+r "$nginx_dir/html/page.htm"

QM_BENCH_NGINX_URL="http://127.0.0.1:$port/page.htm" "$build/web/WebStaticBench"
