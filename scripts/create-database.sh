#!/usr/bin/env bash
# The database step of scripts/run.sh: when the installation has no database
# yet, creates it through the installer library (which gives the new
# database's administrator a random password) and shows the first log-on
# once: address, password and web address. The same lines are kept in
# "first-logon.txt" beside the configuration file, readable by root alone.
# An existing database is left as it is.
#
# Usage: create-database.sh ROOT   (the installation root: ROOT/App/libQMSetup.so)
set -euo pipefail
# shellcheck source=scripts/config-file.sh
. "$(dirname "$0")/config-file.sh"

root=$(cd "$1" && pwd)
library=$root/App/libQMSetup.so
logon_file=$(dirname "$(config_path)")/first-logon.txt

# Nothing of the library's answer goes through a file or a command line.
answer=$(python3 - "$library" "$root" <<'PYTHON'
import ctypes
import sys

library = ctypes.CDLL(sys.argv[1])
root = sys.argv[2].encode()
for name in ("GetDBVersion", "GetSetting"):
    getattr(library, name).restype = ctypes.c_char_p
if library.GetDBVersion(root) == b"0":
    sys.stdout.flush()
    library.CreateDB(root)
    print("Web port: " + (library.GetSetting(root, b"HTTP", b"HttpIn") or b"").decode(), flush=True)
PYTHON
)
[ -n "$answer" ] || exit 0

address='' password='' port=''
while IFS= read -r line; do
  if [[ $line =~ ^Password\ of\ ([^[:space:]]+):\ ([A-Za-z0-9]+)$ ]]; then
    address=${BASH_REMATCH[1]}
    password=${BASH_REMATCH[2]}
  elif [[ $line =~ ^Web\ port:\ ([0-9]*)$ ]]; then
    port=${BASH_REMATCH[1]}
  fi
done < <(printf '%s\n' "$answer")
if [ -z "$password" ]; then
  echo "[run] the database could not be created (the reason is above)" >&2
  exit 1
fi
logon=$(printf 'Address: %s\nPassword: %s\nWeb address: http://127.0.0.1:%s/\n' "$address" "$password" "${port:-4000}")

mkdir -p "$(dirname "$logon_file")"
rm -f "$logon_file.new"
(
  umask 077
  printf '%s\n' "$logon" >"$logon_file.new"
)
mv -f "$logon_file.new" "$logon_file"
printf 'The new database'\''s administrator logs on with (kept in %s):\n%s\n' "$logon_file" "$logon"
