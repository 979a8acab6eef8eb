#!/usr/bin/env bash
# Installs what Quillmere needs from Debian's packages, starts the Firebird
# server when it is not answering, and gives the programs a Firebird account
# of their own (not the administrator) in the configuration file. Safe to run
# again and again. --without-browser-tests leaves out the browser tests'
# modules (scripts/run.sh needs none); --keep-virus-scanning leaves Debian's
# clamd and freshclam services as they run (the gateway of scripts/run.sh
# scans through them; the tests start private ones).
set -euo pipefail
# shellcheck source=scripts/config-file.sh
. "$(dirname "${BASH_SOURCE[0]}")/config-file.sh"

# The account the programs log on with when the configuration names none.
DEFAULT_ACCOUNT=QUILLMERE
# Whether Debian's clamd and freshclam stay as they run (--keep-virus-scanning).
keep_virus_scanning=0

PACKAGES=(
  build-essential cmake ninja-build pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  firebird3.0-server firebird3.0-utils firebird-dev libfbclient2
  libssl-dev libc-ares-dev libpcre2-dev libuchardet-dev zlib1g-dev
  libcurl4-openssl-dev libarchive-dev libgmime-3.0-dev libldap-dev
  libxml2-dev libxslt1-dev xsltproc
  dovecot-sieve dovecot-pop3d pcre2-utils
  python3 nodejs npm iproute2
  swaks postfix systemd
  openssl curl ca-certificates apache2-utils media-types
  unzip libarchive-tools
  spamd spamc postfix python3-aiosmtpd
  poppler-utils catdoc unrtf libgsf-1-dev
  slapd ldap-utils
  libnet-ssleay-perl libio-socket-ssl-perl
  testssl.sh
  dnsmasq-base dnsutils
  rbldnsd
  python3-dnslib python3-spf python3-yaml tzdata
  clamav-daemon clamdscan
  chromium-headless-shell xsltproc libxml2-utils
  php-cli
  php-xmlrpc
  python3-dkim python3-nacl libmail-dkim-perl libnet-dns-perl
)

# Packages that another one may bring along, by the command they bring: a
# nodejs from elsewhere carries its own npm and refuses Debian's.
declare -A COMMAND_OF_PACKAGE=([npm]=npm)

log() { echo "[setup] $*" >&2; }

# The process by which a system service is seen to run under SysV init,
# where it is not the service's own name.
declare -A PROCESS_OF_SERVICE=([clamav-daemon]=clamd [clamav-freshclam]=freshclam [postfix]=master)

# Stops and disables the named system services, under systemd or SysV init.
stop_system_services() {
  local service running=
  # Under SysV init only running ones: an init script's stop waits up to half
  # a minute (clamav's) even when nothing runs, and every test run runs this.
  [ -d /run/systemd/system ] || running=$'\n'$(ps -e -o comm= 2>/dev/null || true)$'\n'
  # One at a time: systemctl refuses the whole list when one unit is missing.
  for service in "$@"; do
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "$service" >/dev/null 2>&1 || true
    elif [[ $service != *.socket ]]; then
      [[ $running == *$'\n'"${PROCESS_OF_SERVICE[$service]:-$service}"$'\n'* ]] || continue
      service "$service" stop >/dev/null 2>&1 || true
    fi
  done
}

install_packages() {
  local missing=() pkg status
  local -A installed=()
  # One question to dpkg for all of them: each start reads its whole database.
  while read -r pkg status; do
    [ "$status" = "install ok installed" ] && installed[$pkg]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
  for pkg in "${PACKAGES[@]}"; do
    [ -n "${installed[$pkg]:-}" ] && continue
    [ -n "${COMMAND_OF_PACKAGE[$pkg]:-}" ] && command -v "${COMMAND_OF_PACKAGE[$pkg]}" >/dev/null && continue
    missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Postfix serves only the tests' private instances and its client tools
    # (smtp-source): no system configuration, so nothing listens on port 25.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    # slapd serves only the tests' private instances: no system directory.
    echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" </dev/null
  fi
  # The system's own peer daemons stay off: the tests and benchmarks start
  # private instances with their own configuration, ports and data (rbldnsd
  # would take port 53; Postfix has no system configuration to start with).
  stop_system_services slapd rbldnsd.socket rbldnsd postfix spamd dovecot
  if ((!keep_virus_scanning)); then stop_system_services clamav-daemon clamav-freshclam; fi
}

firebird_credentials() {
  # The administrator: ISC_USER / ISC_PASSWORD when set, else DBAdminUser /
  # DBAdminPassword of the configuration, else the password Debian
  # generated at install time.
  local user=${ISC_USER:-} password=${ISC_PASSWORD:-}
  [ -n "$user" ] || user=$(config_get DBAdminUser)
  [ -n "$password" ] || password=$(config_get DBAdminPassword)
  if [ -z "$user" ] || [ -z "$password" ]; then
    # shellcheck disable=SC1091
    . /etc/firebird/3.0/SYSDBA.password
    user=${user:-$ISC_USER}
    password=${password:-$ISC_PASSWORD}
  fi
  ISC_USER=$user
  ISC_PASSWORD=$password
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

is_administrator() {
  local name=${1^^}
  [ "$name" = SYSDBA ] || [ "$name" = "${ISC_USER^^}" ]
}

# Runs statements as the administrator in a scratch database of its own;
# the output, with the secret masked, only when they fail.
as_administrator() {
  local statements=$1 secret=$2 dir out rc=0
  dir=$(mktemp -d /tmp/qm-fbadmin-XXXXXX)
  chmod 777 "$dir"
  out=$(printf "create database 'localhost:%s/admin.fdb';\n%s\ncommit;\ndrop database;\n" "$dir" "$statements" \
          | timeout 30 isql-fb -q -bail 2>&1) || rc=$?
  rm -rf "$dir"
  if ((rc)); then printf '%s\n' "${out//$secret/***}" >&2; fi
  return $rc
}

# The programs' own account: kept when the configuration holds one that logs
# on and may create databases; else made (or given a new random password),
# granted the right to create databases, and written to the configuration.
ensure_database_account() {
  local conf user password
  conf=$(config_path)
  # Two runs at once must not give the account two passwords.
  config_lock
  user=$(config_get DBUser)
  password=$(config_get DBPassword)
  if [ -z "$user" ] || is_administrator "$user"; then
    user=$DEFAULT_ACCOUNT
    password=
  fi
  if ! [[ $user =~ ^[A-Za-z][A-Za-z0-9_]{0,30}$ ]]; then
    log "DBUser in $conf is not a plain Firebird user name"
    return 1
  fi
  if [ -n "$password" ] && ISC_USER=$user ISC_PASSWORD=$password firebird_answers; then
    return 0
  fi
  log "setting up the Firebird account $user"
  password=$(openssl rand -hex 20)
  if ! as_administrator "create or alter user $user password '$password';
grant create database to user $user;" "$password"; then
    log "could not set up the Firebird account $user"
    return 1
  fi
  if ! ISC_USER=$user ISC_PASSWORD=$password firebird_answers; then
    log "the Firebird account $user cannot create a database"
    return 1
  fi
  if [ -e "$conf" ]; then
    config_set DBUser "$user" DBPassword "$password"
  else
    config_set RunAsService 0 DBUser "$user" DBPassword "$password"
  fi
  log "wrote the account to $conf"
}

# The browser tests' driver and checker, pinned by web/browser/package-lock.json;
# they use Debian's headless Chromium and download no browser of their own.
install_browser_test_modules() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web/browser"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    log "installing the browser test modules"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >&2)
  fi
}

# The RFC 7208 test suite ships in python3-spf's documentation, which a
# system whose dpkg leaves out /usr/share/doc lacks: take it from the package.
spf_test_suite() {
  local suite=/usr/share/doc/python3-spf/rfc7208-tests.yml.gz dir
  [ -f "$suite" ] && return 0
  dir=$(mktemp -d)
  chmod 755 "$dir"
  if (cd "$dir" && apt-get download -qq python3-spf </dev/null && dpkg-deb -x python3-spf_*.deb root); then
    mkdir -p "$(dirname "$suite")"
    cp "$dir/root$suite" "$suite"
    log "unpacked $suite"
  else
    log "could not unpack $suite from python3-spf"
  fi
  rm -rf "$dir"
}

main() {
  local browser_tests=1 option
  for option in "$@"; do
    case $option in
      --without-browser-tests) browser_tests=0 ;;
      --keep-virus-scanning) keep_virus_scanning=1 ;;
      *) log "unknown option: $option"; return 1 ;;
    esac
  done
  install_packages
  spf_test_suite
  start_firebird
  ensure_database_account
  if ((browser_tests)); then install_browser_test_modules; fi
}

# Sourced (by its tests), it only defines its functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
