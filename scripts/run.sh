#!/usr/bin/env bash
# Builds Quillmere, installs it into an installation root and runs the
# gateway in the foreground as an ordinary process.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The Firebird server opens the database file with its own account: unless the
# configuration names a place, the database lives in a folder that account owns.
# shellcheck source=scripts/config-file.sh
. scripts/config-file.sh
if [ -z "$(config_get DBPath)" ]; then
  install -d -o firebird -g firebird -m 0770 /var/lib/quillmere
  config_set DBPath /var/lib/quillmere
fi
root=${QM_ROOT:-$PWD/build/root}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix "$root"
exec "$root/App/Quillmere"
