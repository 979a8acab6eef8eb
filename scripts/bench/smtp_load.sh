#!/usr/bin/env bash
# SMTP load: smtp-source (20 sessions, 5,000 messages of 10 KB) against the
# running gateway with a new database's rules and against a private Postfix
# instance (its own configuration folder, a loopback port), each relaying to
# smtp-sink on this machine: messages per second of both, counted at
# smtp-sink, and the rate smtp-source had them accepted. Pairs in alternating
# order (the gateway is slower when it starts soon after an earlier run, so a
# fixed order would bias the ratio), QM_BENCH_ROUNDS of them (4), pinned to
# four CPUs (see pairs.py); prints each pair's ratios, at the sink and
# accepted, and their min / median / max. Each run checks that smtp-sink
# received every message. Beside the gateway's rate it prints the engine's
# resident size at the start, its peak and at the end, once the queue
# (Inbound and the rows waiting for delivery) has drained (two routing passes
# later: the engine gives freed memory back once idle). Not part of the test
# run; runs as root with what the tests need (scripts/setup.sh: Firebird,
# postfix, clamav, spamd). A pair takes two to five minutes.
#   bash scripts/bench/smtp_load.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
#   QM_LOAD_MESSAGES=20000   the long run (1 to 20,000 messages)
#   QM_LOAD_ROUNDS=2         the load sent that many times (up to 5) back to
#                            back to the same gateway and Postfix, each after
#                            the last drained; the resident size after each
#                            and each round's own peak
#   QM_LOAD_RULES=off        the gateway with every rule switched off (no
#                            spamd, no virus scan): taking, storing, relaying
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare LoadBench
shown=rss_start_mb,rss_peak_mb,rss_end_mb,queued_at_end
for ((round = 1; round <= ${QM_LOAD_ROUNDS:-1}; round++)); do
  shown+=",rss_round${round}_mb,rss_peak_round${round}_mb"
done
QM_BENCH_ROUNDS=${QM_BENCH_ROUNDS:-4} qm_bench_pairs --show "$shown" \
  --pair "relay${QM_LOAD_RULES:+, rules $QM_LOAD_RULES}|SMTPEngine/LoadBench:BM_GatewayToSink|SMTPEngine/LoadBench:BM_PostfixToSink|messages_per_s=at the sink,accepted_per_s=accepted" \
  -- "$@"
