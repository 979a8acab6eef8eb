#!/usr/bin/env bash
# The list import of a CSV file of 10,000 and 100,000 lines beside a plain
# loop over WriteListEntry writing the same rows (the floor), each in a
# process of its own on a scratch database, in alternating order (the import
# first in odd rounds, the floor in even ones), QM_BENCH_ROUNDS rounds (3):
# lines per second and the peak memory before and after, then per size the
# min / median / max of import/floor (lines per second). The import streams
# its file, so its peak stays flat from 10,000 to 100,000 lines. Each run
# checks that every line was imported. Not part of the test run.
#   bash scripts/bench/csv-import.sh   (QM_BENCH_BUILD=build/dev to reuse a tree)
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck disable=SC1091
. scripts/bench/mail-bench.sh
qm_mail_bench_prepare CsvImportBench
build=${QM_BENCH_BUILD:-build/bench}
rounds=${QM_BENCH_ROUNDS:-3}

declare -A ratios
printf '%-5s %-7s %8s %9s %10s %16s %15s\n' round mode lines seconds lines/s "peak before KB" "peak after KB"
for ((round = 1; round <= rounds; round++)); do
  order=(import floor)
  ((round % 2 == 0)) && order=(floor import)
  for lines in 10000 100000; do
    declare -A rate=()
    for mode in "${order[@]}"; do
      result=$("$build/webpages/CsvImportBench" "$lines" "$mode")
      read -r m n s r before after <<<"$result"
      [[ $m == "$mode" && $n == "$lines" ]] || { echo "CsvImportBench $lines $mode: no result" >&2; exit 1; }
      rate[$mode]=$r
      printf '%-5s %-7s %8s %9s %10s %16s %15s\n' "$round" "$m" "$n" "$s" "$r" "$before" "$after"
    done
    ratios[$lines]+="$(awk -v a="${rate[import]}" -v b="${rate[floor]}" 'BEGIN { printf "%.4f", a / b }') "
  done
done
echo "import/floor (lines per second), min / median / max of $rounds alternating pairs:"
for lines in 10000 100000; do
  printf '  %6s lines: %s\n' "$lines" "$(tr ' ' '\n' <<<"${ratios[$lines]}" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
           printf "%.3f / %.3f / %.3f", v[1], m, v[NR] }')"
done
