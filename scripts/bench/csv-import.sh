#!/usr/bin/env bash
# The list import of a CSV file of 10,000 and 100,000 lines beside a plain
# loop over WriteListEntry writing the same rows (the floor), each in a
# process of its own on a scratch database: lines per second and the peak
# memory before and after. The import streams its file, so its peak stays
# flat from 10,000 to 100,000 lines. Not part of the test run; nothing is
# asserted.
#   bash scripts/bench/csv-import.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck disable=SC1091
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare CsvImportBench
build=${QM_BENCH_BUILD:-build/bench}

printf '%-7s %8s %9s %10s %16s %15s\n' mode lines seconds lines/s "peak before KB" "peak after KB"
for lines in 10000 100000; do
  for mode in import floor; do
    read -r m n s rate before after < <("$build/webpages/CsvImportBench" "$lines" "$mode")
    printf '%-7s %8s %9s %10s %16s %15s\n' "$m" "$n" "$s" "$rate" "$before" "$after"
  done
done
