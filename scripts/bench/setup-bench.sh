#!/usr/bin/env bash
# Installs what the benchmarks need beyond scripts/setup.sh: the XML
# yardsticks (pugixml, libxml2), and nginx and wrk for the completion-port
# comparison. Benchmarks are not part of the test run. Safe to run again.
set -euo pipefail

PACKAGES=(libbenchmark-dev libpugixml-dev libxml2-dev nginx libnginx-mod-http-xslt-filter wrk)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "[setup-bench] installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null
fi
