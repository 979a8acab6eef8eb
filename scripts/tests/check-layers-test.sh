#!/usr/bin/env bash
# The layer check passes on the tree and fails on a deliberately added upward
# include, a peer include, library code that includes testsupport/, and a
# library that links one of a layer above or of a peer, and a source in a
# folder the layers block does not name; with the tree's own
# order, on an upward or peer include in one of a split layer's folders.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/.." && pwd)
check="$here/check-layers.py"

python3 "$check" "$root"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{low,high,peer,low/tests,testsupport,docs}
printf '# t\n\n```layers\nlow\nhigh peer\n```\n' >"$scratch/docs/architecture.md"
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
mkdir -p "$scratch/stray"
expect_refused stray/D.cpp '#include "low/A.h"' 'a source in a folder of no layer'
rm -r "$scratch/stray"
# The tree's own order: an upward or peer include planted in a folder that is
# one library of a split layer is refused; a downward one is not. A new
# sub-folder the block does not name ranks with the listed folder above it,
# under foundation/ with foundation's lowest line.
tree=$(mktemp -d)
trap 'rm -rf "$scratch" "$tree"' EXIT
mkdir -p "$tree/docs"
cp "$root/docs/architecture.md" "$tree/docs/"
while read -r file included verdict; do
    mkdir -p "$tree/$(dirname "$file")"
    echo "#include \"$included\"" >"$tree/$file"
    if python3 "$check" "$tree" >"$tree/out"; then got=passed; else got=refused; fi
    [ "$got" = "$verdict" ] || { echo "$file including $included: $got, not $verdict"; cat "$tree/out"; exit 1; }
    rm "$tree/$file"
done <<'CASES'
screening/dns/Planted.cpp screening/SieveQM.h refused
screening/verify/Planted.cpp screening/rules/RulesMgr.h refused
screening/av/tests/PlantedTest.cpp screening/tests/DispatchSession.h refused
screening/dns/Planted.cpp screening/verify/UserVerify.h refused
screening/rules/Planted.cpp screening/spamd/SpamDSupport.h passed
SMTPEngine/notices/Planted.cpp SMTPEngine/router/RouterThread.h refused
SMTPEngine/delivery/Planted.cpp SMTPEngine/maintenance/DiskGuard.h refused
SMTPEngine/router/Planted.cpp screening/ctl/CtlFile.h passed
screening/ctl/Planted.cpp SMTPEngine/router/RouteControl.h refused
web/Planted.cpp SMTPEngine/router/RouterThread.h refused
webpages/Planted.cpp SMTPEngine/delivery/SmtpSocket.h refused
SMTPEngine/Planted.cpp SMTPEngine/router/RouterThread.h passed
SMTPEngine/inbound/Planted.cpp SMTPEngine/service/Engine.h refused
SMTPEngine/inbound/Planted.cpp SMTPEngine/router/RouterThread.h refused
SMTPEngine/router/Planted.cpp SMTPEngine/inbound/ReceiveThread.h refused
SMTPEngine/inbound/tests/PlantedTest.cpp SMTPEngine/maintenance/EhloDelayExemptions.h passed
web/Planted.cpp SMTPEngine/inbound/RemoteSocket.h refused
SMTPEngine/service/Planted.cpp SMTPEngine/inbound/ListenThread.h passed
SMTPEngine/service/tests/PlantedTest.cpp SMTPEngine/inbound/tests/InboundWithoutEngine.h passed
web/Planted.cpp SMTPEngine/service/Engine.h refused
services/Planted.cpp screening/dns/Spf.h passed
screening/planted/Planted.cpp SMTPEngine/router/RouterThread.h refused
screening/planted/Planted.cpp screening/ctl/CtlFile.h passed
SMTPEngine/inbound/planted/Planted.cpp SMTPEngine/service/Engine.h refused
foundation/planted/Planted.cpp database/fb/Database.h refused
CASES
echo "check-layers: ok"
