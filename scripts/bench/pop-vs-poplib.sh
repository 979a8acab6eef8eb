#!/usr/bin/env bash
# Messages per second fetched from a private Dovecot into Inbound by one POP
# session (1,000 messages of 20 KB), beside Python's poplib fetching the
# same mailbox; each run repeats that QM_BENCH_ITERATIONS times (3). Pairs in
# alternating order, QM_BENCH_ROUNDS of them (4), pinned to four CPUs (see
# pairs.py); prints each pair's ratio and their min / median / max. Not part
# of the test run; needs what the tests need.
#   bash scripts/bench/pop-vs-poplib.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare PopBench
QM_BENCH_ROUNDS=${QM_BENCH_ROUNDS:-4} qm_bench_pairs \
  --pair 'POP retrieval|SMTPEngine/PopBench:BM_PopThreadIntoInbound|SMTPEngine/PopBench:BM_PythonPoplib|messages_per_s=fetched' \
  -- "$@"
