#!/usr/bin/env python3
"""Fails when a source file includes a folder above its own layer, or when a
folder's library links one of a layer above or of a peer.

The order of the layers is the fenced `layers` block of docs/architecture.md
(its Folders section): one line per layer, lowest first; folders on one line are peers that
do not include each other. A file belongs to the longest listed folder that
holds it; files in tests/, e2e/, bench/ and fuzz/ belong to the folder they test.
A listed folder's listed sub-folders (SMTPEngine/router) are layers inside it:
seen from outside the folder they take its rank, so a peer of SMTPEngine may
include none of them.
The composition roots (entry/ folders and testsupport/) wire every layer and
may include any; only the files of tests/, e2e/, bench/ and fuzz/ folders
(tests, benchmarks, fuzz targets) may include testsupport/. A source in a
folder that is in no layer (a new top-level folder the block does not name)
is refused, so that no code escapes the check.

The link dependencies come from the CMakeLists.txt files: a library made by
qm_subsystem(NAME x ...) or add_library(x ...) belongs to the folder of its
CMakeLists.txt; its DEPENDS and target_link_libraries entries are checked
like includes. Programs (add_executable) and test programs are roots.

Usage: check-layers.py [repository root]   (default: the folder above scripts/)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')
SKIPPED_DIRS = {'.git', 'build', 'node_modules'}
LAYERS_FILE = 'docs/architecture.md'


def read_layers(root):
    with open(os.path.join(root, LAYERS_FILE), encoding='utf-8') as document:
        text = document.read()
    block = re.search(r'```layers\n(.*?)```', text, re.S)
    if not block:
        sys.exit(f'check-layers: {LAYERS_FILE} has no ```layers block')
    ranks = {}
    for rank, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for folder in line.split():
            ranks[folder.strip('/')] = rank
    return ranks


def listed_owner(path, ranks):
    """The listed folder holding a path; None for a folder above the listed
    ones (database/ gathers its layers into one library)."""
    parts = path.split('/')
    for length in range(len(parts) - 1, 0, -1):
        if '/'.join(parts[:length]) in ranks:
            return '/'.join(parts[:length])
    return None


def owner(path, ranks):
    """The listed folder a path belongs to, or None."""
    listed = listed_owner(path, ranks)
    if listed:
        return listed
    parts = path.split('/')
    # A folder whose layers are its sub-folders (database/tests) ranks with
    # its lowest sub-folder.
    for length in range(len(parts) - 1, 0, -1):
        prefix = '/'.join(parts[:length]) + '/'
        children = [f for f in ranks if f.startswith(prefix)]
        if children:
            return min(children, key=lambda f: ranks[f])
    return None


def seen_from(theirs, mine, ranks):
    """The folder `mine` meets when it reaches into `theirs`: the outermost
    listed folder holding `theirs` that does not hold `mine` too."""
    parts = theirs.split('/')
    for length in range(1, len(parts)):
        ancestor = '/'.join(parts[:length])
        if ancestor in ranks and mine != ancestor and not mine.startswith(ancestor + '/'):
            return ancestor
    return theirs


def is_test_file(path):
    return any(part in ('tests', 'e2e', 'bench', 'fuzz') for part in path.split('/')[:-1])


def is_composition_root(path):
    parts = path.split('/')
    return parts[0] == 'testsupport' or 'entry' in parts[:-1]


CMAKE_CALL = re.compile(r'^\s*(qm_subsystem|add_library|target_link_libraries)\s*\(', re.M | re.I)
LINK_KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE', 'STATIC', 'SHARED', 'OBJECT', 'MODULE', 'IMPORTED', 'GLOBAL'}


def cmake_calls(text):
    """(command, [arguments]) of the calls the link check reads."""
    text = re.sub(r'#[^\n]*', '', text)
    for match in CMAKE_CALL.finditer(text):
        depth, at = 1, match.end()
        while at < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[at], 0)
            at += 1
        yield match.group(1).lower(), text[match.end():at - 1].split()


def cmake_libraries(root):
    """{target: (its CMakeLists.txt, [targets it links])} of the tree's libraries."""
    libraries = {}
    links = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith('.'))
        if 'CMakeLists.txt' not in files:
            continue
        path = os.path.relpath(os.path.join(folder, 'CMakeLists.txt'), root).replace(os.sep, '/')
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as listing:
            calls = list(cmake_calls(listing.read()))
        for command, args in calls:
            if command == 'qm_subsystem' and 'NAME' in args[:-1]:
                target = 'qm_' + args[args.index('NAME') + 1]
                depends = []
                if 'DEPENDS' in args:
                    for arg in args[args.index('DEPENDS') + 1:]:
                        if arg.isupper():
                            break
                        depends.append(arg)
                libraries[target] = (path, depends)
            elif command == 'add_library' and args:
                libraries.setdefault(args[0], (path, []))
            elif command == 'target_link_libraries' and args:
                links.append((args[0], path, [a for a in args[1:] if a not in LINK_KEYWORDS]))
    for target, path, linked in links:
        if target in libraries:
            libraries[target][1].extend(linked)
    return libraries


def check_links(root, ranks):
    faults = []
    libraries = cmake_libraries(root)
    for target, (path, linked) in sorted(libraries.items()):
        if is_composition_root(path) or is_test_file(path):
            continue
        mine = listed_owner(path, ranks)
        if mine is None:
            continue
        for other in linked:
            if other not in libraries:
                continue
            theirs = listed_owner(libraries[other][0], ranks)
            if theirs is None or theirs == mine:
                continue
            theirs = seen_from(theirs, mine, ranks)
            if ranks[theirs] > ranks[mine]:
                faults.append(f'{path}: {target} links {other} of {theirs}, a layer above {mine}')
            elif ranks[theirs] == ranks[mine]:
                faults.append(f'{path}: {target} links {other} of its peer {theirs}')
    return faults


def check(root):
    ranks = read_layers(root)
    faults = check_links(root, ranks)
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith('.'))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')
            if is_composition_root(path):
                continue
            mine = owner(path, ranks)
            if mine is None:
                faults.append(f'{path}: its folder is in no layer of {LAYERS_FILE}\'s layers block')
                continue
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
                includes = INCLUDE.findall(source.read())
            for included in includes:
                if included.startswith('testsupport/'):
                    if not is_test_file(path):
                        faults.append(f'{path}: includes {included}, which only tests, benchmarks and fuzz targets may use')
                    continue
                theirs = owner(included, ranks)
                if theirs is None or theirs == mine:
                    continue
                theirs = seen_from(theirs, mine, ranks)
                if ranks[theirs] > ranks[mine]:
                    faults.append(f'{path}: includes {included} from {theirs}, a layer above {mine}')
                elif ranks[theirs] == ranks[mine]:
                    faults.append(f'{path}: includes {included} from its peer {theirs}')
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f'check-layers: {len(faults)} include(s), link(s) or folder(s) against the layer order of {LAYERS_FILE}')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
