#!/usr/bin/env bash
# Messages per second fetched from a private Dovecot into Inbound by one POP
# session (1,000 messages of 20 KB), beside Python's poplib fetching the
# same mailbox. Not part of the test run; needs what the tests need.
#   bash scripts/bench/pop-vs-poplib.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_run PopBench "$@"
