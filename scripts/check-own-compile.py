#!/usr/bin/env python3
"""Compiles batched sources on their own, as a build without batches would.

The test build compiles its sources in batches, where a source that forgets
an include is carried by the sources before it in its batch; the default
configure (no batches) then fails on it. This check reads the batches of a
configured and built build folder and compiles each chosen source alone with
its batch's flags (syntax only, with the batch's precompiled header).

    check-own-compile.py BUILD [--all] [--base REV] [--root TREE]

Without --all it takes the sources changed since the commit named in
scripts/own-compile-base (the last one at which the whole tree passed), the
uncommitted ones, and every source that includes a changed header. After
--all passes, that file may name the new commit.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
BASE_FILE = os.path.join("scripts", "own-compile-base")


def batched_sources(build):
    """Each source compiled in a batch, with the batch's compile command."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    commands = {}
    for entry in entries:
        batch = entry["file"]
        if not re.search(r"/Unity/unity_\d+_cxx\.cxx$", batch):
            continue
        with open(batch) as f:
            members = INCLUDE.findall(f.read())
        for source in members:
            commands[os.path.realpath(source)] = (entry, batch)
    return commands


def alone_command(entry, batch, source):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = args.index("-o")
    del args[out:out + 2]
    args = [source if a == batch else a for a in args]
    return args + ["-fsyntax-only"]


def git_lines(root, *args):
    done = subprocess.run(["git", "-C", root, *args], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    return [line for line in done.stdout.splitlines() if line]


def changed_files(root, base):
    """Files changed since base, committed or not; None when base is unknown."""
    committed = git_lines(root, "diff", "--name-only", f"{base}...HEAD")
    if committed is None:
        return None
    open_changes = git_lines(root, "diff", "--name-only", "HEAD") or []
    untracked = git_lines(root, "ls-files", "--others", "--exclude-standard") or []
    return {os.path.realpath(os.path.join(root, p)) for p in committed + open_changes + untracked}


def includers_of(headers, sources, root):
    """The sources that include one of the headers directly."""
    wanted = {os.path.relpath(h, root) for h in headers}
    found = set()
    for source in sources:
        try:
            with open(source, errors="replace") as f:
                included = INCLUDE.findall(f.read())
        except OSError:
            continue
        here = os.path.relpath(os.path.dirname(source), root)
        for name in included:
            if name in wanted or os.path.normpath(os.path.join(here, name)) in wanted:
                found.add(source)
                break
    return found


def chosen_sources(root, commands, take_all, base):
    if take_all:
        return set(commands), "every batched source"
    if base is None:
        try:
            with open(os.path.join(root, BASE_FILE)) as f:
                base = f.read().split()[0]
        except (OSError, IndexError):
            return set(commands), f"every batched source ({BASE_FILE} names no commit)"
    changed = changed_files(root, base)
    if changed is None:
        return set(commands), f"every batched source (commit {base} is not in this clone)"
    headers = {p for p in changed if p.endswith(".h")}
    chosen = {p for p in changed if p in commands} | includers_of(headers, commands, root)
    return chosen, f"the batched sources changed since {base[:12]} or including a changed header"


def compile_alone(item):
    source, (entry, batch) = item
    done = subprocess.run(alone_command(entry, batch, source), cwd=entry["directory"],
                          capture_output=True, text=True)
    return source, done.returncode, done.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--all", action="store_true", help="every batched source")
    parser.add_argument("--base", help="the commit to compare with")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the source tree (default: this script's)")
    options = parser.parse_args()
    root = os.path.realpath(options.root)
    commands = batched_sources(options.build)
    chosen, what = chosen_sources(root, commands, options.all, options.base)
    print(f"[own-compile] {len(chosen)} source(s) on their own: {what}", flush=True)
    failed = []
    jobs = os.cpu_count() or 2
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        items = sorted((s, commands[s]) for s in chosen)
        for source, status, errors in pool.map(compile_alone, items):
            if status != 0:
                failed.append(source)
                print(f"[own-compile] FAILED {os.path.relpath(source, root)}:", file=sys.stderr)
                print("\n".join(errors.splitlines()[:20]), file=sys.stderr)
    if failed:
        print(f"[own-compile] {len(failed)} source(s) do not compile on their own: each must include"
              " what it uses", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
