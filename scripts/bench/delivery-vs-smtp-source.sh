#!/usr/bin/env bash
# Messages delivered per second to smtp-sink (postfix): 1,000 queued messages
# of 20 KB through one session of a "D:" key and through ten sessions of one
# "L:" key, beside smtp-source sending as many to the same sink over one and
# ten connections; each run repeats that QM_BENCH_ITERATIONS times (3). Pairs
# in alternating order, QM_BENCH_ROUNDS of them (4), pinned to four CPUs (see
# pairs.py); prints each pair's ratio and their min / median / max. Not part
# of the test run; runs as root (smtp-sink on port 25 of a loopback address).
#   bash scripts/bench/delivery-vs-smtp-source.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare SendBench
QM_BENCH_ROUNDS=${QM_BENCH_ROUNDS:-4} qm_bench_pairs \
  --pair 'one "D:" session|SMTPEngine/SendBench:BM_OneDomainSession|SMTPEngine/SendBench:BM_SmtpSourceToSink/1|messages_per_s=delivered' \
  --pair 'ten "L:" sessions|SMTPEngine/SendBench:BM_TenLocalSessions|SMTPEngine/SendBench:BM_SmtpSourceToSink/10|messages_per_s=delivered' \
  -- "$@"
