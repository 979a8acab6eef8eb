# Sourced by the benchmark scripts. qm_bench_build "targets" builds the
# programs in $QM_BENCH_BUILD (build/bench, Release, with the test support the
# mail benchmarks use; an existing tree such as build/dev is used as it is).
# qm_mail_bench_prepare "targets" builds them and sets the tests' environment
# (Firebird credentials, the test database folder and account).
# qm_bench_pairs [pairs.py options] runs pairs of them in alternating order
# and prints the ratios (scripts/bench/pairs.py).
qm_bench_build() {
  local targets=$1
  bash scripts/bench/setup-bench.sh
  local build=${QM_BENCH_BUILD:-build/bench}
  mkdir -p "$build"
  # One build at a time in the tree: benchmark scripts may run side by side.
  (
    flock 9
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON >/dev/null
    else
      cmake -S . -B "$build" -DQM_BENCHMARKS=ON >/dev/null
    fi
    # shellcheck disable=SC2086
    cmake --build "$build" -j 3 --target $targets
  ) 9>"$build/.bench-build.lock"
}

qm_mail_bench_prepare() {
  qm_bench_build "$1"
  # shellcheck disable=SC1091
  . /etc/firebird/3.0/SYSDBA.password
  export ISC_USER ISC_PASSWORD QM_TEST_DB_DIR=${QM_TEST_DB_DIR:-/var/tmp/quillmere-tests}
  # shellcheck disable=SC1091
  . scripts/config-file.sh
  QM_TEST_DB_USER=$(config_get DBUser)
  QM_TEST_DB_PASSWORD=$(config_get DBPassword)
  export QM_TEST_DB_USER QM_TEST_DB_PASSWORD
}

qm_bench_pairs() {
  python3 scripts/bench/pairs.py --build "${QM_BENCH_BUILD:-build/bench}" "$@"
}
