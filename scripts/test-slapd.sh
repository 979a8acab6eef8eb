#!/usr/bin/env bash
# Runs a throwaway OpenLDAP server for the directory tests, in the
# foreground, until it is stopped (SIGTERM):
#   test-slapd.sh FOLDER PORT LDIF [DEFAULT-NAMING-CONTEXT]
# FOLDER (empty, writable) gets the configuration, a small schema of the
# directory attributes the tests use, and an mdb database loaded from LDIF.
# The server listens on 127.0.0.1:PORT only. Base dc=test,dc=example,
# administrator cn=admin,dc=test,dc=example with the password "secret";
# searches by ordinary entries stop after one entry. With a fourth argument
# the root entry names it as defaultNamingContext, as Active Directory does.
set -euo pipefail
folder=$1 port=$2 ldif=$3 default_context=${4:-}
slapd=$(command -v slapd || echo /usr/sbin/slapd)
slapadd=$(command -v slapadd || echo /usr/sbin/slapadd)
mkdir -p "$folder/db"

cat >"$folder/directory-test.schema" <<'SCHEMA'
attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'proxyAddresses'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'userAccountControl'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.3 NAME 'accountExpires'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.99999.1.4 NAME 'defaultNamingContext'
  EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'user' AUXILIARY
  MAY ( name $ mail $ proxyAddresses $ userAccountControl $ accountExpires ) )
SCHEMA

cat >"$folder/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $folder/directory-test.schema
pidfile $folder/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
# An empty password with a name binds unauthenticated; the log-on check
# must refuse it itself.
allow bind_anon_dn
sizelimit 1
CONF
if [ -n "$default_context" ]; then
  printf 'dn:\ndefaultNamingContext: %s\n' "$default_context" >"$folder/rootdse.ldif"
  echo "rootDSE $folder/rootdse.ldif" >>"$folder/slapd.conf"
fi
cat >>"$folder/slapd.conf" <<CONF
database mdb
maxsize 10485760
suffix "dc=test,dc=example"
rootdn "cn=admin,dc=test,dc=example"
rootpw secret
directory $folder/db
CONF

"$slapadd" -q -f "$folder/slapd.conf" -l "$ldif"
"$slapd" -d 0 -f "$folder/slapd.conf" -h "ldap://127.0.0.1:$port/" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server"; exit 0' TERM INT
# Ready once our own slapd holds the port and its root entry answers (a fresh
# slapd takes a moment to listen). The port was free when the caller chose it,
# but another program may have taken it since: then ours cannot bind, nothing
# is asked of that program, and the caller tries another port.
for _ in $(seq 1 100); do
  holders=$(ss -ltnpH "sport = :$port" | grep -o 'users:.*' || true)
  if [ -n "$holders" ]; then
    if ! grep -q "pid=$server," <<<"$holders"; then
      echo "port 127.0.0.1:$port is held by another program: $holders" >&2
      break
    fi
    if ldapsearch -x -LLL -H "ldap://127.0.0.1:$port/" -b "" -s base namingContexts >/dev/null 2>&1; then
      echo "slapd ready" >&2
      wait "$server"
      exit $?
    fi
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
echo "slapd did not start" >&2
kill "$server" 2>/dev/null || true
exit 1
