#!/usr/bin/env bash
# The check that compiles batched sources on their own refuses a source that
# a batch carries (it uses what an earlier source of its batch included) and
# passes a source that includes what it uses; without --all it takes the
# sources changed since the base commit and those including a changed header,
# and nothing else.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
check="$here/check-own-compile.py"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
build=$scratch/build
mkdir -p "$tree/lib" "$build/Unity" "$tree/scripts"

printf '#pragma once\ninline int Answer() { return 42; }\n' >"$tree/lib/Answer.h"
printf '#include "lib/Answer.h"\nint First() { return Answer(); }\n' >"$tree/lib/First.cpp"
# Carried by its batch: uses Answer() without including its header.
printf 'int Second() { return Answer(); }\n' >"$tree/lib/Second.cpp"
printf 'int Third() { return 3; }\n' >"$tree/lib/Third.cpp"
printf '#include "%s"\n' "$tree/lib/First.cpp" "$tree/lib/Second.cpp" "$tree/lib/Third.cpp" \
    >"$build/Unity/unity_0_cxx.cxx"
cat >"$build/compile_commands.json" <<JSON
[{"directory": "$build", "file": "$build/Unity/unity_0_cxx.cxx",
  "command": "c++ -I$tree -std=c++20 -o unity_0.o -c $build/Unity/unity_0_cxx.cxx"}]
JSON
c++ -I"$tree" -std=c++20 -fsyntax-only "$build/Unity/unity_0_cxx.cxx" || { echo "the batch itself does not compile"; exit 1; }

git -C "$tree" init -q
git -C "$tree" -c user.name=t -c user.email=t@t add -A
git -C "$tree" -c user.name=t -c user.email=t@t commit -qm base
base=$(git -C "$tree" rev-parse HEAD)

run() { python3 "$check" "$build" --root "$tree" "$@" >"$scratch/out" 2>&1; }

if run --all; then echo "a source carried by its batch was not refused"; cat "$scratch/out"; exit 1; fi
grep -q "FAILED lib/Second.cpp" "$scratch/out" || { echo "the refusal does not name the source"; cat "$scratch/out"; exit 1; }
if grep -q "FAILED lib/First.cpp\|FAILED lib/Third.cpp" "$scratch/out"; then
    echo "a source that includes what it uses was refused"; cat "$scratch/out"; exit 1
fi

# Nothing changed since the base: nothing to compile, so it passes.
run --base "$base" || { echo "an unchanged tree was refused"; cat "$scratch/out"; exit 1; }
grep -q "0 source(s)" "$scratch/out" || { cat "$scratch/out"; exit 1; }
# A change to Third alone takes Third alone.
echo '// changed' >>"$tree/lib/Third.cpp"
run --base "$base" || { echo "a sound changed source was refused"; cat "$scratch/out"; exit 1; }
grep -q "1 source(s)" "$scratch/out" || { cat "$scratch/out"; exit 1; }
git -C "$tree" checkout -q lib/Third.cpp
# A change to the header takes its includer; the base file names the base.
echo "$base" >"$tree/scripts/own-compile-base"
echo '// changed' >>"$tree/lib/Answer.h"
run || { echo "the includer of a changed header was refused"; cat "$scratch/out"; exit 1; }
grep -q "1 source(s)" "$scratch/out" || { cat "$scratch/out"; exit 1; }
# A change to the carried source finds it.
echo '// changed' >>"$tree/lib/Second.cpp"
if run; then echo "a changed carried source was not refused"; cat "$scratch/out"; exit 1; fi
grep -q "FAILED lib/Second.cpp" "$scratch/out" || { cat "$scratch/out"; exit 1; }
# A base this clone does not have takes every source.
if run --base 0123456789abcdef0123456789abcdef01234567; then echo "an unknown base took too little"; exit 1; fi
grep -q "3 source(s)" "$scratch/out" || { cat "$scratch/out"; exit 1; }
echo ok
