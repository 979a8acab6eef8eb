#!/usr/bin/env bash
# Requests per second of an XSLT-rendered page of 50 rows through the
# request controller (English and German) beside nginx rendering the same
# XML with the same stylesheet through its XSLT filter, both under the same
# wrk load on loopback, one request per connection. Prints the rates and
# the ratio. Not part of the test run.
#   bash scripts/bench/web-page-vs-nginx.sh   (QM_BENCH_SECONDS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/bench/setup-bench.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON -DQM_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target WebPageBench

# A private nginx with the XSLT filter module, closing after each answer.
. scripts/bench/private-nginx.sh
port=${QM_BENCH_NGINX_PORT:-18093}
nginx_dir=$(mktemp -d /tmp/qm-nginx-XXXXXX)
mkdir -p "$nginx_dir/html"
# nginx's workers (www-data when started by root) read the page and stylesheet.
chmod 755 "$nginx_dir" "$nginx_dir/html"
cat >"$nginx_dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_xslt_filter_module.so;
worker_processes 4;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$port;
    root $nginx_dir/html;
    location /page.xml { default_type text/xml; xslt_stylesheet $nginx_dir/list.xsl; }
  }
}
CONF
export QM_BENCH_NGINX_DIR="$nginx_dir"
export QM_BENCH_NGINX_URL="http://127.0.0.1:$port/page.xml"
# The stylesheet and page XML are written by the benchmark before nginx is
# asked; nginx reads the stylesheet at start, so start it once they exist.
trap stop_private_nginx EXIT
(
  for _ in $(seq 600); do [ -s "$nginx_dir/html/page.xml" ] && break; sleep 0.1; done
  /usr/sbin/nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
) &
"$build/web/WebPageBench" "$@"
