#!/usr/bin/env bash
# Builds Quillmere, installs it into an installation root and runs the
# gateway in the foreground as an ordinary process.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
root=${QM_ROOT:-$PWD/build/root}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix "$root"
exec "$root/App/Quillmere"
