#!/usr/bin/env bash
# The layer check passes on the tree and fails on a deliberately added upward
# include, a peer include and library code that includes testsupport/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/.." && pwd)
check="$here/check-layers.py"

python3 "$check" "$root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{low,high,peer,low/tests,testsupport}
printf '# t\n\n```layers\nlow\nhigh peer\n```\n' >"$scratch/README.md"
echo '#include "low/A.h"' >"$scratch/high/B.cpp"
echo '#include "testsupport/T.h"' >"$scratch/low/tests/ATest.cpp"
python3 "$check" "$scratch" >/dev/null || { echo "a clean tree was refused"; exit 1; }

expect_refused() {  # file, line, what
    echo "$2" >>"$scratch/$1"
    if python3 "$check" "$scratch" >"$scratch/out"; then
        echo "not refused: $3"; exit 1
    fi
    grep -q "$1" "$scratch/out" || { echo "refusal does not name $1"; cat "$scratch/out"; exit 1; }
    sed -i '$d' "$scratch/$1"
}
expect_refused low/A.cpp '#include "high/B.h"' 'an upward include'
expect_refused high/B.cpp '#include "peer/C.h"' 'a peer include'
expect_refused low/A.cpp '#include "testsupport/T.h"' 'library code including testsupport'
echo "check-layers: ok"
