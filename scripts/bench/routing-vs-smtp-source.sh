#!/usr/bin/env bash
# Messages routed per second (1,000 queued messages of 20 KB, three
# recipients each) beside the rate the running gateway takes them from
# smtp-source over SMTP (1,000 messages of 20 KB, ten connections). Not part
# of the test run; needs what the tests need (scripts/setup.sh).
#   bash scripts/bench/routing-vs-smtp-source.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_run "RouterBench IntakeBench" "$@"
