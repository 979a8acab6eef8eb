# Reads and writes section [Quillmere] of the configuration file the way the
# programs do (platform/ConfigFile): names without regard to case, values
# trimmed and unquoted; writes keep every other line, lock the file's folder
# as the programs do, and replace the file atomically, readable by its owner
# only. Sourced by the other scripts.

config_path() { echo "${QUILLMERE_CONFIG:-/etc/quillmere/quillmere.conf}"; }

# config_get NAME: the value, empty when the file or the name is missing.
config_get() {
  local conf
  conf=$(config_path)
  [ -r "$conf" ] || return 0
  awk -v key="$1" '
    function trim(s) { sub(/^[ \t\r\f\v]+/, "", s); sub(/[ \t\r\f\v]+$/, "", s); return s }
    { t = trim($0) }
    substr(t, 1, 1) == "[" && index(t, "]") {
      if (inside) exit
      inside = tolower(trim(substr(t, 2, index(t, "]") - 2))) == "quillmere"
      next
    }
    inside && t !~ /^[;#]/ && (eq = index(t, "=")) > 1 && tolower(trim(substr(t, 1, eq - 1))) == tolower(key) {
      v = trim(substr(t, eq + 1)); q = substr(v, 1, 1)
      if (length(v) >= 2 && (q == "\"" || q == "'\''") && substr(v, length(v)) == q) v = substr(v, 2, length(v) - 2)
      print v; exit
    }' "$conf"
}

# config_lock: takes the programs' lock on the file's folder and holds it
# until the shell ends, for a read, decide and write that must not
# interleave with another.
config_lock() {
  local dir
  dir=$(dirname "$(config_path)")
  mkdir -p "$dir"
  exec 8<"$dir"
  flock 8
  CONFIG_LOCKED=1
}

# config_set NAME VALUE [NAME VALUE...]: one atomic write for all of them.
# Values go to awk through its environment, never its command line.
config_set() {
  local conf dir tmp names=() rc=0
  conf=$(config_path)
  dir=$(dirname "$conf")
  mkdir -p "$dir"
  while (($#)); do
    names+=("$1")
    export "QMCONF_VALUE_${#names[@]}=$2"
    shift 2
  done
  (
    [ -n "${CONFIG_LOCKED:-}" ] || flock 9
    tmp=$(mktemp "$dir/.quillmere.conf.XXXXXX")
    trap 'rm -f "$tmp"' EXIT
    { [ -e "$conf" ] && cat "$conf"; true; } | awk -v names="${names[*]}" '
      function trim(s) { sub(/^[ \t\r\f\v]+/, "", s); sub(/[ \t\r\f\v]+$/, "", s); return s }
      function emit(   i) { for (i = 1; i <= n; i++) print name[i] "=" ENVIRON["QMCONF_VALUE_" i]; done = 1 }
      BEGIN { n = split(names, name, " "); for (i = 1; i <= n; i++) wanted[tolower(name[i])] = 1 }
      { t = trim($0) }
      substr(t, 1, 1) == "[" && index(t, "]") {
        inside = !done && tolower(trim(substr(t, 2, index(t, "]") - 2))) == "quillmere"
        print; if (inside) emit(); next
      }
      inside && t !~ /^[;#]/ && (eq = index(t, "=")) > 1 && (tolower(trim(substr(t, 1, eq - 1))) in wanted) { next }
      { print }
      END { if (!done) { print "[Quillmere]"; emit() } }' >"$tmp"
    chmod 600 "$tmp"
    sync "$tmp"
    mv -f "$tmp" "$conf"
    trap - EXIT
  ) 9<"$dir" || rc=$?
  for i in "${!names[@]}"; do unset "QMCONF_VALUE_$((i + 1))"; done
  return $rc
}
