#!/usr/bin/env bash
# Messages routed per second (1,000 queued messages of 20 KB, three
# recipients each) beside the rate the running gateway takes them from
# smtp-source over SMTP (1,000 messages of 20 KB, ten connections); each run
# repeats that QM_BENCH_ITERATIONS times (3). Pairs in alternating order,
# QM_BENCH_ROUNDS of them (4), pinned to four CPUs (see pairs.py); prints each
# pair's ratio and their min / median / max. Not part of the test run; needs
# what the tests need (scripts/setup.sh).
#   bash scripts/bench/routing-vs-smtp-source.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare "RouterBench IntakeBench"
QM_BENCH_ROUNDS=${QM_BENCH_ROUNDS:-4} qm_bench_pairs \
  --pair 'routing|SMTPEngine/RouterBench:BM_RouteMessages|SMTPEngine/IntakeBench:BM_SmtpSourceIntake|messages_per_s=routed / taken' \
  -- "$@"
