#!/usr/bin/env bash
# The package list scripts/setup.sh asks apt for, with dpkg, apt and the
# service tools stood in for: npm is asked for where the npm command is
# missing (stock Debian's nodejs has none), and not where a nodejs from
# elsewhere brought its own (it conflicts with Debian's npm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A machine with every package installed but those given, and the commands
# of the folder `with` (npm or nothing); prints the packages apt-get was
# asked to install, one a line.
asked_for() {
  local missing=$1 with=$2 bin=$work/bin-$RANDOM
  mkdir -p "$bin"
  cat >"$bin/dpkg-query" <<STUB
#!/bin/bash
for pkg in "\${@:3}"; do
  case " $missing " in *" \$pkg "*) ;; *) echo "\$pkg install ok installed" ;; esac
done
STUB
  # Only bash's own commands: PATH holds the stand-ins alone.
  # shellcheck disable=SC2016
  printf '#!/bin/bash\n[ "$1" = install ] || exit 0\nfor a in "${@:2}"; do [[ $a == -* ]] || echo "$a"; done >>%q\n' \
    "$work/asked" >"$bin/apt-get"
  printf '#!/bin/bash\nwhile read -r _; do :; done\n' >"$bin/debconf-set-selections"
  printf '#!/bin/bash\nexit 0\n' >"$bin/service"
  [ "$with" = npm ] && printf '#!/bin/bash\n' >"$bin/npm"
  chmod +x "$bin"/*
  : >"$work/asked"
  (
    # shellcheck source=scripts/setup.sh
    . "$here/../setup.sh"
    PATH=$bin
    install_packages 2>/dev/null
  )
  cat "$work/asked"
}

check() {
  local what=$1 expected=$2 got=$3
  if [ "$got" != "$expected" ]; then
    echo "FAILED: $what: asked for [$got], expected [$expected]"
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

check "stock Debian 12: nodejs without npm" "npm" "$(asked_for "npm" none)"
check "npm and nodejs both missing" "$(printf 'nodejs\nnpm')" "$(asked_for "nodejs npm" none)"
check "a nodejs that brought its own npm" "" "$(asked_for "npm" npm)"
check "everything installed" "" "$(asked_for "" none)"
exit $((failures > 0))
