#!/usr/bin/env bash
# The layer check passes on the tree and fails on a deliberately added upward
# include, a peer include, library code that includes testsupport/, and a
# library that links one of a layer above or of a peer.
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
echo 'qm_subsystem(NAME low)' >"$scratch/low/CMakeLists.txt"
printf 'qm_subsystem(NAME high DEPENDS qm_low\n             LIBS Threads::Threads)\n' >"$scratch/high/CMakeLists.txt"
echo 'qm_subsystem(NAME peer DEPENDS qm_low)' >"$scratch/peer/CMakeLists.txt"
printf 'add_library(qm_tool STATIC Tool.cpp)\ntarget_link_libraries(qm_tool PUBLIC qm_high qm_peer)\n' >"$scratch/testsupport/CMakeLists.txt"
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
expect_refused peer/CMakeLists.txt 'target_link_libraries(qm_peer PRIVATE qm_high)' 'a peer link'
expect_refused low/CMakeLists.txt 'target_link_libraries(qm_low PUBLIC qm_high)' 'an upward link'
expect_refused high/CMakeLists.txt 'qm_subsystem(NAME high2 DEPENDS qm_peer)' 'a peer in DEPENDS'
echo "check-layers: ok"
