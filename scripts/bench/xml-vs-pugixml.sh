#!/usr/bin/env bash
# The XML document beside pugixml on a generated 5 MB page (the shape of a
# message log page): the parse, and the parse followed by reading every row's
# attributes and texts (both sides must read the same number of bytes). Each
# side runs at least QM_BENCH_MIN_TIME seconds (2) in a process of its own;
# pairs in alternating order, QM_BENCH_ROUNDS of them (6), pinned to four
# CPUs (see pairs.py); prints each pair's ratio of bytes per second and their
# min / median / max. The other yardsticks (libxml2's tree, SAX2 and reader)
# are in the same program: build/bench/foundation/xml/XmlDocumentBench.
# Not part of the test run.
#   bash scripts/bench/xml-vs-pugixml.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/bench/mail-bench.sh
qm_bench_build XmlDocumentBench
qm_bench_pairs --same field_bytes \
  --pair 'parse|foundation/xml/XmlDocumentBench:BM_XmlDocumentParse|foundation/xml/XmlDocumentBench:BM_PugixmlParseInPlace|bytes_per_second=bytes/s' \
  --pair 'parse and read rows|foundation/xml/XmlDocumentBench:BM_XmlDocumentParseAndReadRows|foundation/xml/XmlDocumentBench:BM_PugixmlParseAndReadRows|bytes_per_second=bytes/s' \
  -- "--benchmark_min_time=${QM_BENCH_MIN_TIME:-2}" "$@"
