#!/usr/bin/env bash
# Builds Quillmere with the sanitizers and runs every test against the real
# Firebird server. Pass QM_TSAN=1 for the ThreadSanitizer build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The layer order first: it needs no build.
python3 scripts/check-layers.py
# The administrator, for what the tests set up and inspect around the programs.
# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password
export ISC_USER ISC_PASSWORD
# The programs under test log on with their own account, the one setup.sh
# wrote to the configuration file.
# shellcheck source=scripts/config-file.sh
. scripts/config-file.sh
QM_TEST_DB_USER=$(config_get DBUser)
QM_TEST_DB_PASSWORD=$(config_get DBPassword)
export QM_TEST_DB_USER QM_TEST_DB_PASSWORD

# No test touches the machine's configuration file (each uses its own
# through QUILLMERE_CONFIG): its fingerprint after setup.sh wrote it must
# still be the same after the tests.
system_config=$(config_path)
config_fingerprint() { if [ -e "$system_config" ]; then sha256sum <"$system_config"; else echo absent; fi; }
config_before=$(config_fingerprint)

export QM_TEST_DB_DIR=${QM_TEST_DB_DIR:-/var/tmp/quillmere-tests}
mkdir -p "$QM_TEST_DB_DIR"
chmod 1777 "$QM_TEST_DB_DIR"
# Database templates the test programs make once per build of each program;
# a run starts without old ones.
rm -rf "$QM_TEST_DB_DIR/templates"

if [ "${QM_TSAN:-0}" = 1 ]; then
  build=build/tsan; flags=(-DQM_TSAN=ON)
else
  build=build/test; flags=(-DQM_SANITIZE=ON)
fi
# With ccache installed, clones in other folders share its results, and the
# test programs' precompiled header does not keep it from caching.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Test programs and libraries compile their sources in batches, a fraction
# of the compile time. Batches put several sources in one unit, where
# file-local names of two sources can clash; then the build goes on without
# batches.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_UNITY_TESTS=ON "${flags[@]}"
if ! cmake --build "$build" -j "$(nproc)"; then
  echo "[test] the batched build failed; building source by source" >&2
  cmake -S . -B "$build" -DQM_UNITY_TESTS=OFF
  cmake --build "$build" -j "$(nproc)"
fi
# The default configure compiles every source on its own: the sources that
# changed since the last whole check must build so too, not only in a batch.
python3 scripts/check-own-compile.py "$build"
# The tests run Debian's python3, whose modules setup.sh installs. Where
# another python3 comes first in PATH (a version manager's shim starts
# dozens of processes for each call), a folder holding only a link to
# Debian's goes first.
if [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p "$build/debian-python"
  ln -sfn /usr/bin/python3 "$build/debian-python/python3"
  PATH="$PWD/$build/debian-python:$PATH"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1}
cd "$build"
# Most tests wait on the database server, peers and engine start-ups rather
# than compute, so twice as many run as there are cores (at least four).
cores=$(nproc)
jobs=${QM_TEST_JOBS:-$((cores < 2 ? 4 : 2 * cores))}
# What the database server says during the run, and whether it was restarted:
# a failure that every test holding a connection shares starts there.
firebird_log=/var/log/firebird/firebird3.0.log
firebird_log_before=$(stat -c %s "$firebird_log" 2>/dev/null || echo 0)
firebird_pid_before=$(pgrep -x firebird || true)
status=0
# The output stays beside the build for the summary below.
mkdir -p Testing
ctest --output-on-failure --timeout 300 -j "$jobs" </dev/null 2>&1 | tee Testing/test-output.log || status=$?
# The output of one failed test of the last run, from CTest's own log.
failed_output() {
  awk -v name="$1" '$2 == "Test:" && $3 == name { on = 1; next }
    on && /^<end of output>$/ { exit }
    on' Testing/Temporary/LastTest.log
}
# The ten slowest tests and all test times added up, so that a new slow test
# is seen in the first run that has it. CTest's result lines read
# "  7/1232 Test  #12: Name ......   Passed    3.21 sec".
awk '$2 == "Test" && $3 ~ /^#[0-9]+:$/ && $NF == "sec" { print $(NF - 1), $4 }' Testing/test-output.log |
  sort -rn >Testing/test-times.txt
echo "[test] the ten slowest tests (seconds):"
head -10 Testing/test-times.txt | awk '{ printf "[test] %8.1f  %s\n", $1, $2 }'
awk '{ total += $1 } END { printf "[test] %d tests, their times added up: %.0f seconds\n", NR, total }' \
  Testing/test-times.txt
if ((status)); then
  # Each failed test's last lines, after everything else: a long run's
  # output is often read from its end only.
  if [ -r Testing/Temporary/LastTestsFailed.log ] && [ -r Testing/Temporary/LastTest.log ]; then
    cut -d: -f2- Testing/Temporary/LastTestsFailed.log | while read -r name; do
      echo "[test] FAILED $name, what its output says:" >&2
      failed_output "$name" >Testing/failed-output.txt
      # What an assertion or a time-out said, then how the test ended.
      grep -E -A6 -m 8 'Failure|not ok|ERROR|[Tt]ime(d |-)?out' Testing/failed-output.txt | head -60 |
        sed 's/^/[test]   /' >&2
      echo "[test]   ..." >&2
      tail -12 Testing/failed-output.txt | sed 's/^/[test]   /' >&2
    done
  fi
  firebird_pid_after=$(pgrep -x firebird || true)
  if [ "$firebird_pid_after" != "$firebird_pid_before" ]; then
    echo "[test] the Firebird server's process changed during the run ($firebird_pid_before -> $firebird_pid_after)" >&2
  fi
  if [ -r "$firebird_log" ]; then
    echo "[test] the Firebird server's log during the run (its last lines):" >&2
    # Entries are blank-line separated; a killed client's reset is expected.
    tail -c +$((firebird_log_before + 1)) "$firebird_log" | awk -v RS= '!/read errno = 104/' | tail -40 >&2
  fi
fi
if [ "$(config_fingerprint)" != "$config_before" ]; then
  echo "[test] FAILED: a test changed $system_config" >&2
  status=1
fi
exit $status
