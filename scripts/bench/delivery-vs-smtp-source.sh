#!/usr/bin/env bash
# Messages delivered per second to smtp-sink (postfix): 1,000 queued messages
# of 20 KB through one session of a "D:" key and through ten sessions of one
# "L:" key, beside smtp-source sending as many to the same sink over one and
# ten connections. Not part of the test run; runs as root (smtp-sink on port
# 25 of a loopback address).
#   bash scripts/bench/delivery-vs-smtp-source.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_run SendBench "$@"
