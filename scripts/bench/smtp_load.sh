#!/usr/bin/env bash
# SMTP load: smtp-source (20 sessions, 5,000 messages of 10 KB) against the
# running gateway with a new database's rules and against a private Postfix
# instance (its own configuration folder, a loopback port), each relaying to
# smtp-sink on this machine: messages per second of both, counted at
# smtp-sink, and their ratio (beside the rate smtp-source had them accepted).
# Not part of the test run; runs as root with what the tests need
# (scripts/setup.sh: Firebird, postfix, clamav, spamd). Takes one to three
# minutes: the gateway's delivery is the slow part. Beside the gateway's rate
# it prints the engine's resident size at the start, its peak and at the end,
# once the queue (Inbound and the rows waiting for delivery) has drained (two
# routing passes later: the engine gives freed memory back once idle).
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
results=$(mktemp /tmp/qm-smtp-load-XXXXXX)
trap 'rm -f "$results"' EXIT
qm_mail_bench_run LoadBench --benchmark_out="$results" --benchmark_out_format=json "$@"
python3 - "$results" <<'PY'
import json, sys

runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
rates = {}
for name, title in (("BM_GatewayToSink", "gateway"), ("BM_PostfixToSink", "postfix")):
    run = runs.get(name)
    if not run or run.get("error_occurred"):
        print(f"{title}: no figure ({run.get('error_message', 'not run') if run else 'not run'})")
        continue
    rates[title] = run
    print(f"{title}: {run['messages_per_s']:.1f} messages/s {run.get('label', '')}; "
          f"smtp-source had them all accepted at {run['accepted_per_s']:.1f} messages/s")
    if "rss_start_mb" in run:
        print(f"{title}: resident size {run['rss_start_mb']:.1f} MB at the start, {run['rss_peak_mb']:.1f} MB "
              f"at the peak, {run['rss_end_mb']:.1f} MB at the end; {int(run['queued_at_end'])} still queued")
    rounds = int(run.get("rounds", 1))
    for n in range(1, rounds + 1) if f"rss_round{rounds}_mb" in run else ():
        print(f"{title}: after round {n} of {rounds} (drained): resident size {run[f'rss_round{n}_mb']:.1f} MB, "
              f"the round's peak {run[f'rss_peak_round{n}_mb']:.1f} MB")
if len(rates) == 2:
    gateway, postfix = rates["gateway"], rates["postfix"]
    print(f"gateway/postfix at smtp-sink: {gateway['messages_per_s'] / postfix['messages_per_s']:.3f}; "
          f"accepted: {gateway['accepted_per_s'] / postfix['accepted_per_s']:.3f}")
PY
