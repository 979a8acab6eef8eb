#!/usr/bin/env bash
# Builds Quillmere, installs it into an installation root and runs the
# gateway in the foreground as an ordinary process. The first run creates the
# database and shows the administrator's log-on once.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { echo "[run] $*" >&2; }

# Virus scanning: the ClamAV plug-in asks Debian's clamd, which scans with
# the signatures that Debian's freshclam service fetches. Nothing here waits
# for either: refreshing the signatures is that service's job, in the
# background, so a start listens at once, online or not.
SIGNATURES=/var/lib/clamav
# How long a start without signatures waits in the background for the first
# ones before it gives up starting clamd (the next start tries again).
SIGNATURE_WAIT_SECONDS=900
CLAMD_SECONDS=300
# One signature waiter at a time, however often the gateway is started.
SIGNATURE_WAIT_LOCK=/run/lock/quillmere-signature-wait.lock

have_signatures() {
  compgen -G "$SIGNATURES/*.c[lvu]d" >/dev/null || compgen -G "$SIGNATURES/*.[hln]db" >/dev/null
}

# Starts a system service that is not running yet, without waiting for it
# (and without the signature waiter's lock, descriptor 9).
start_service() {
  local service=$1 process=$2
  pgrep -x "$process" >/dev/null && return 0
  if [ -d /run/systemd/system ]; then
    systemctl start --no-block "$service" >/dev/null 2>&1 9>&- || log "$service did not start"
  else
    # Detached, so that it is no child of the gateway this script becomes.
    ( (timeout "$CLAMD_SECONDS" service "$service" start >/dev/null 2>&1 9>&- || log "$service did not start") &)
  fi
}

# Waits in the background for freshclam's first signatures, then starts
# clamd: scanning works from then on, without a restart of the gateway.
# The wait ends with the run of the gateway (process id $1): Ctrl-C does not
# reach a background job, which ignores SIGINT, so it watches the gateway.
start_clamd_once_signatures_arrive() {
  local gateway=$1 waited=0
  exec 9>"$SIGNATURE_WAIT_LOCK"
  flock -n 9 || return 0
  while ! have_signatures; do
    ((waited < SIGNATURE_WAIT_SECONDS)) || return 0
    # Ten seconds, or less when the gateway ends (tail returns then).
    timeout 10 tail --pid="$gateway" -f /dev/null 9>&- && return 0
    kill -0 "$gateway" 2>/dev/null || return 0
    waited=$((waited + 10))
  done
  log "virus signatures arrived: starting clamd, scanning works once it has loaded them"
  start_service clamav-daemon clamd
}

# Without signatures clamd cannot start: the line below says what that
# means for the mail and how to let it through unscanned (the gateway logs
# the same at its start).
start_virus_scanning() {
  start_service clamav-freshclam freshclam
  if have_signatures; then
    start_service clamav-daemon clamd
    return 0
  fi
  log "NO VIRUS SIGNATURES in $SIGNATURES yet (freshclam fetches them in the background when this machine" \
    "reaches its mirrors): until clamd runs, the Anti-Virus rule answers every message" \
    "\"421 Please try again later\"; to let mail through unscanned, switch that rule off on the Rules page (Security in the menu)," \
    "or with \"update filters set enabled=0 where editor=19\" and a hang-up (README.md, \"Trying it\")"
  # This script's process becomes the gateway (exec below).
  (start_clamd_once_signatures_arrive "$$" &)
}

# Sourced (by the scripts' tests), only the functions above are wanted.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

bash scripts/setup.sh --without-browser-tests --keep-virus-scanning
# The Firebird server opens the database file with its own account: unless the
# configuration names a place, the database lives in a folder that account owns.
# shellcheck source=scripts/config-file.sh
. scripts/config-file.sh
if [ -z "$(config_get DBPath)" ]; then
  install -d -o firebird -g firebird -m 0770 /var/lib/quillmere
  config_set DBPath /var/lib/quillmere
fi
root=${QM_ROOT:-$PWD/build/root}
# Configured once: the build configures again by itself when a CMakeLists.txt
# changed, and a restart spares the seconds of a configure.
[ -f build/release/build.ninja ] || cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF
cmake --build build/release -j "$(nproc)"
cmake --install build/release --prefix "$root"
start_virus_scanning
bash scripts/create-database.sh "$root"
exec "$root/App/Quillmere"
