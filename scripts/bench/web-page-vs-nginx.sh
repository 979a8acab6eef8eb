#!/usr/bin/env bash
# Requests per second of an XSLT-rendered page of 50 rows through the
# request controller, in English and in German, beside nginx rendering the
# same XML with the same stylesheet through its XSLT filter, all under the
# same wrk load on loopback, one request per connection. Each side must first
# answer the right page (its rows, the heading in its language). Rounds in
# alternating order; prints each round's rates and ratios and the min /
# median / max of English/nginx, German/nginx and German/English. Free
# loopback ports; not pinned. Not part of the test run.
#   bash scripts/bench/web-page-vs-nginx.sh   (QM_BENCH_SECONDS=5 a side, QM_BENCH_ROUNDS=6)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_bench_build WebPageBench
build=${QM_BENCH_BUILD:-build/bench}

# A private nginx with the XSLT filter module, closing after each answer,
# over the page and stylesheet the benchmark writes.
. scripts/bench/private-nginx.sh
port=$(free_loopback_port)
start_private_nginx "$port" \
  'root @DIR@/html; location /page.xml { default_type text/xml; xslt_stylesheet @DIR@/list.xsl; }' \
  'keepalive_timeout 0;' \
  'load_module /usr/lib/nginx/modules/ngx_http_xslt_filter_module.so;' \
  "$build/web/WebPageBench --nginx-files=@DIR@"

QM_BENCH_NGINX_URL="http://127.0.0.1:$port/page.xml" "$build/web/WebPageBench"
