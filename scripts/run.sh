#!/usr/bin/env bash
# Builds Quillmere, installs it into an installation root and runs the
# gateway in the foreground as an ordinary process. The first run creates the
# database and shows the administrator's log-on once.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { echo "[run] $*" >&2; }

# Signatures the ClamAV plug-in's clamd scans with: refreshed by freshclam,
# at most this long (it may have no way out to the signature mirrors).
FRESHCLAM_SECONDS=180
CLAMD_SECONDS=300
SIGNATURES=/var/lib/clamav

have_signatures() {
  compgen -G "$SIGNATURES/*.c[lvu]d" >/dev/null || compgen -G "$SIGNATURES/*.[hln]db" >/dev/null
}

# Debian's clamd with fresh signatures, for the plug-in that cmake --install
# puts into Plugins/ClamAV. Without signatures clamd cannot start; the line
# below says what that means for the mail and which one switch lets it
# through unscanned (the gateway logs the same at its start).
start_clamd() {
  log "refreshing the virus signatures with freshclam (at most ${FRESHCLAM_SECONDS} s)"
  local output
  if ! output=$(timeout "$FRESHCLAM_SECONDS" freshclam --quiet </dev/null 2>&1); then
    log "freshclam could not refresh the virus signatures: ${output##*$'\n'}"
  fi
  if ! have_signatures; then
    log "NO VIRUS SIGNATURES in $SIGNATURES: nothing can be scanned, so the Anti-Virus rule answers every message" \
      "\"421 Please try again later\"; to let mail through unscanned, switch that rule off" \
      "(README.md, \"Virus scanning\": update filters set enabled=0 where editor=19)"
    return 0
  fi
  if pgrep -x clamd >/dev/null; then return 0; fi
  log "starting clamd (loading the signatures takes a while)"
  if [ -d /run/systemd/system ]; then
    timeout "$CLAMD_SECONDS" systemctl start clamav-daemon || log "clamd did not start"
  else
    timeout "$CLAMD_SECONDS" service clamav-daemon start >&2 || log "clamd did not start"
  fi
}

bash scripts/setup.sh --without-browser-tests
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
start_clamd
bash scripts/create-database.sh "$root"
exec "$root/App/Quillmere"
