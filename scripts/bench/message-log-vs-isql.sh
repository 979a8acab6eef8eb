#!/usr/bin/env bash
# The message log's row page on 100,000 messages rows beside isql-fb running
# the same statements (the page's count, when it has a filter, and its
# SELECT) on the same scratch database: page 1 and a page far down,
# unfiltered, by domain, by subject and sorted by sender. The page is timed
# inside its program (the whole request: filter, count, SELECT and XML), isql
# by its own "set stats" elapsed times. The two run in turn, one pair a run
# after a warm-up pair, the page first in odd pairs and isql first in even
# ones; printed per case: min, median and max of each side and of the pairs'
# ratio (page seconds / isql seconds: lower is better for the page). Not part
# of the test run; nothing is asserted.
#   bash scripts/bench/message-log-vs-isql.sh   (QM_BENCH_RUNS=7; QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck disable=SC1091
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare MessageLogBench
build=${QM_BENCH_BUILD:-build/bench}
runs=${QM_BENCH_RUNS:-7}

cases=(
  "unfiltered, page 1|view=message_log_ajax"
  "unfiltered, page 2000|view=message_log_ajax&Page=2000"
  "by domain, page 1|view=message_log_ajax&domain=1"
  "by domain, last page|view=message_log_ajax&domain=1&Page=2000"
  "by subject, page 1|view=message_log_ajax&header=search_subject1&pattern=invoice"
  "by sender, page 2000|view=message_log_ajax&Page=2000&SortCol=3&SortAsc=1"
)

echo "loading 100,000 rows into a scratch database ..." >&2
coproc BENCH { "$build/webpages/MessageLogBench"; }
read -r ready database <&"${BENCH[0]}"
[[ $ready == READY ]] || { echo "the driver did not start" >&2; exit 1; }

# The elapsed seconds isql-fb reports for the statements, summed.
isql_seconds() {
  printf 'set stats on;\nset list on;\n%s\n' "$1" |
    isql-fb -q -u "$ISC_USER" -p "$ISC_PASSWORD" "localhost:$database" 2>&1 |
    awk '/Elapsed time *=/ { sub(/.*Elapsed time *= */, ""); total += $1 } END { printf "%.6f", total }'
}

# min median max of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.4f %.4f %.4f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

printf '%-24s %6s  %-26s  %-26s  %s\n' "case" "rows" "page s (min med max)" "isql s (min med max)" "page/isql (min med max)"
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  query=${entry#*|}
  ours=() theirs=() ratios=()
  for ((run = 0; run <= runs; run++)); do
    # The warm-up pair gives the statements; later pairs alternate the order.
    ((run > 0 && run % 2 == 0)) && isql=$(isql_seconds "$statements")
    echo "$query" >&"${BENCH[1]}"
    read -r seconds rows statements <&"${BENCH[0]}"
    ((run == 0 || run % 2 == 1)) && isql=$(isql_seconds "$statements")
    ((run == 0)) && continue # the warm-up pair
    ours+=("$seconds")
    theirs+=("$isql")
    ratios+=("$(awk -v a="$seconds" -v b="$isql" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }')")
  done
  printf '%-24s %6s  %-26s  %-26s  %s\n' "$name" "$rows" \
    "$(printf '%s\n' "${ours[@]}" | spread)" "$(printf '%s\n' "${theirs[@]}" | spread)" \
    "$(printf '%s\n' "${ratios[@]}" | spread)"
done
echo >&"${BENCH[1]}"
[[ -n ${BENCH_PID:-} ]] && wait "$BENCH_PID" 2>/dev/null || true
