#!/usr/bin/env bash
# Installs what Quillmere needs from Debian's packages, starts the Firebird
# server when it is not answering, and writes the Firebird administrator's
# credentials into the configuration file. Safe to run again and again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  firebird3.0-server firebird3.0-utils firebird-dev libfbclient2
  libssl-dev libc-ares-dev libpcre2-dev libuchardet-dev zlib1g-dev
  libcurl4-openssl-dev libarchive-dev libgmime-3.0-dev libldap-dev
  libxml2-dev libxslt1-dev
  python3 nodejs iproute2
  openssl curl ca-certificates
)

log() { echo "[setup] $*" >&2; }

install_packages() {
  local missing=()
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" </dev/null
  fi
}

firebird_credentials() {
  # Debian generates the administrator's password at install time.
  # shellcheck disable=SC1091
  . /etc/firebird/3.0/SYSDBA.password
  export ISC_USER ISC_PASSWORD
}

firebird_answers() {
  local probe_dir
  probe_dir=$(mktemp -d /tmp/qm-fbprobe-XXXXXX)
  chmod 777 "$probe_dir"
  local ok=1
  if echo "create database 'localhost:$probe_dir/probe.fdb'; drop database;" \
       | timeout 20 isql-fb -q >/dev/null 2>&1; then ok=0; fi
  rm -rf "$probe_dir"
  return $ok
}

start_firebird() {
  firebird_credentials
  if firebird_answers; then return 0; fi
  log "starting the Firebird server"
  if [ -d /run/systemd/system ] && systemctl start firebird3.0 2>/dev/null; then
    :
  else
    mkdir -p /run/firebird3.0
    chown firebird:firebird /run/firebird3.0
    pgrep -x fbguard >/dev/null || su -s /bin/sh firebird -c '/usr/sbin/fbguard -daemon -forever'
  fi
  for _ in $(seq 1 60); do
    if firebird_answers; then log "Firebird server answers"; return 0; fi
    sleep 1
  done
  log "the Firebird server did not answer on localhost"
  return 1
}

write_config() {
  local conf=${QUILLMERE_CONFIG:-/etc/quillmere/quillmere.conf}
  mkdir -p "$(dirname "$conf")"
  if [ ! -f "$conf" ]; then
    umask 077
    printf '[Quillmere]\nRunAsService=0\nDBUser=%s\nDBPassword=%s\n' "$ISC_USER" "$ISC_PASSWORD" >"$conf.tmp"
    mv "$conf.tmp" "$conf"
    log "wrote $conf"
  fi
}

install_packages
start_firebird
write_config
