#!/usr/bin/env bash
# The background job of scripts/run.sh that waits for virus signatures: it
# ends with the gateway's run (Ctrl-C reaches the gateway, not the job), it
# starts clamd once signatures are there. A stand-in gateway (sleep) and a
# scratch signature folder; clamd's start is recorded, not made.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source=scripts/run.sh
. "$here/run.sh"
set +e
SIGNATURES=$scratch/signatures
SIGNATURE_WAIT_LOCK=$scratch/signature-wait.lock
mkdir -p "$SIGNATURES"
start_service() { echo "$1" >>"$scratch/started"; }

# The job as run.sh starts it, for the gateway $1.
job() { start_clamd_once_signatures_arrive "$1"; }

# Whether process $1 ends within a minute (far below the job's 15 minutes).
ends_soon() { timeout 60 tail --pid="$1" -f /dev/null; }

# No signatures: the job waits while the gateway runs and ends with it.
sleep 600 &
gateway=$!
job "$gateway" 2>/dev/null &
waiter=$!
kill -0 "$waiter" 2>/dev/null || fail "the job ended while the gateway ran"
kill "$gateway"
wait "$gateway" 2>/dev/null
ends_soon "$waiter" || fail "the job outlived the gateway"
wait "$waiter"
[ ! -e "$scratch/started" ] || fail "clamd was started without signatures"

# A gateway that has already ended: nothing to wait for.
sleep 0 &
ended=$!
wait "$ended"
job "$ended" 2>/dev/null &
waiter=$!
ends_soon "$waiter" || fail "the job waited for a gateway that had ended"

# Signatures there: clamd is started at once.
touch "$SIGNATURES/main.cvd"
sleep 600 &
gateway=$!
job "$gateway" 2>"$scratch/log"
[ "$(cat "$scratch/started" 2>/dev/null)" = "clamav-daemon" ] || fail "clamd was not started once signatures arrived"
grep -q "virus signatures arrived" "$scratch/log" || fail "the start of clamd was not logged"

kill "$gateway"
wait "$gateway" 2>/dev/null
rm -rf "$scratch"

[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$((failures > 0))"
