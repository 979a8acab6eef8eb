# Sourced by the mail benchmarks: qm_mail_bench_run "Bench1 Bench2" [benchmark
# options] builds the programs in $QM_BENCH_BUILD (build/bench, Release, by
# default; an existing tree such as build/dev is used as it is), sets the
# tests' environment (Firebird credentials, the test database folder and
# account) and runs each with the options. qm_mail_bench_prepare "targets"
# does the building and the environment alone.
qm_mail_bench_prepare() {
  local targets=$1
  bash scripts/bench/setup-bench.sh
  local build=${QM_BENCH_BUILD:-build/bench}
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCHMARKS=ON >/dev/null
  else
    cmake -S . -B "$build" -DQM_BENCHMARKS=ON >/dev/null
  fi
  # shellcheck disable=SC2086
  cmake --build "$build" -j 3 --target $targets
  # shellcheck disable=SC1091
  . /etc/firebird/3.0/SYSDBA.password
  export ISC_USER ISC_PASSWORD QM_TEST_DB_DIR=${QM_TEST_DB_DIR:-/var/tmp/quillmere-tests}
  # shellcheck disable=SC1091
  . scripts/config-file.sh
  QM_TEST_DB_USER=$(config_get DBUser)
  QM_TEST_DB_PASSWORD=$(config_get DBPassword)
  export QM_TEST_DB_USER QM_TEST_DB_PASSWORD
}

qm_mail_bench_run() {
  local targets=$1
  shift
  qm_mail_bench_prepare "$targets"
  local build=${QM_BENCH_BUILD:-build/bench}
  local target arg out count
  count=$(wc -w <<<"$targets")
  for target in $targets; do
    # With several programs each gets a results file of its own: one file
    # named for all would keep only the last program's results.
    local args=()
    for arg in "$@"; do
      if ((count > 1)) && [[ $arg == --benchmark_out=* ]]; then
        out=${arg#--benchmark_out=}
        if [[ $(basename "$out") == *.* ]]; then out="${out%.*}-$target.${out##*.}"; else out="$out-$target"; fi
        echo "[bench] $target writes its results to $out" >&2
        arg=--benchmark_out=$out
      fi
      args+=("$arg")
    done
    "$build/SMTPEngine/$target" "${args[@]}"
  done
}
