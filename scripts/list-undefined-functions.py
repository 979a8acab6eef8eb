#!/usr/bin/env python3
"""Lists the functions that the interface sections of a folder of Markdown
files (its sub-folders too) name and that the code does not define, one name a
line; exits 1 when there is any.

An interface section is the text after a line "**Interfaces**" up to the next
such bold line or heading. In it a function is a name in backticks followed by
an argument list ("`Name` (a, b)", "`Name` ()") or an arrow ("`Name` -> int",
"`Name` → int"), or any qualified name ("`CClass::Name`"). In a table only the
first cell names; the other cells describe. A parenthesis that holds a quoted
text, a number, a unit or a cross-reference ("`Setting` (section `X`)", "(MB, 25)")
is no argument list.

The code is every C and C++ source under the repository root except tests,
end-to-end tests, benchmarks, fuzz targets and the test support. A name is
defined when a function of that name is declared or defined there; a member
counts when any class has a function of that name (the code may keep it in
another class than the document does), a constructor or destructor when its
class exists.

Names that the code leaves out on purpose go in the allow-list, one a line:
"Name: the reason" (blank lines and lines starting with "#" are skipped).

Usage: list-undefined-functions.py FOLDER [--root ROOT] [--allow FILE]
"""
import argparse
import os
import re
import sys

SECTION = re.compile(r'^\*\*([A-Z][A-Za-z ]*)\*\*\s*$')
NAME = r'~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*'
MENTION = re.compile(r'`(' + NAME + r')`(?:\s*(\(([^)]*)\)?|→|->))?')
NOT_ARGUMENTS = re.compile(
    r'^\s*(?:["\d`\-]|(?:true|false|empty|decoded|from|stored|DWORD|REG_\w+|default|time|section|'
    r'sections|MB|KB|Parts?|TLS|white|besides|page|comma-separated|exact|WM_\w+)\b)')

CODE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.c')
SKIPPED_DIRS = {'.git', 'build', 'node_modules', 'tests', 'e2e', 'bench', 'fuzz', 'testsupport'}
FUNCTION = re.compile(r'(~?[A-Za-z_]\w*)\s*\(')
CLASS = re.compile(r'\b(?:class|struct)\s+([A-Za-z_]\w*)')


def interface_lines(path):
    inside = False
    with open(path, encoding='utf-8') as document:
        for line in document:
            bold = SECTION.match(line)
            if bold:
                inside = bold.group(1) == 'Interfaces'
            elif line.startswith('#'):
                inside = False
            elif inside:
                yield line


def named_functions(line):
    if line.lstrip().startswith('|'):
        line = line.strip().strip('|').split('|')[0]
    for mention in MENTION.finditer(line):
        name, call, inside = mention.group(1), mention.group(2), mention.group(3)
        if call and call.startswith('(') and inside is not None and NOT_ARGUMENTS.match(inside):
            call = None
        if call or '::' in name:
            yield name


def documented_functions(folder):
    if not os.path.isdir(folder):
        sys.exit(f'{folder}: no such folder')
    names = set()
    for directory, subdirs, files in os.walk(folder):
        subdirs.sort()
        for entry in sorted(files):
            if entry.endswith('.md'):
                for line in interface_lines(os.path.join(directory, entry)):
                    names.update(named_functions(line))
    return names


def code_names(root):
    functions, classes = set(), set()
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = [d for d in subdirs if d not in SKIPPED_DIRS]
        for entry in files:
            if entry.endswith(CODE_SUFFIXES):
                with open(os.path.join(directory, entry), encoding='utf-8', errors='replace') as source:
                    text = source.read()
                functions.update(FUNCTION.findall(text))
                classes.update(CLASS.findall(text))
    return functions, classes


def is_defined(name, functions, classes):
    parts = name.split('::')
    member = parts[-1]
    if len(parts) > 1 and member.lstrip('~') == parts[-2]:
        return parts[-2] in classes  # a constructor or destructor
    return member in functions or (len(parts) == 1 and member in classes)


def read_allowed(path):
    allowed = {}
    if not path:
        return allowed
    with open(path, encoding='utf-8') as listing:
        for number, line in enumerate(listing, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            name, colon, reason = line.partition(':')
            while reason.startswith(':'):  # a qualified name: split at the first lone colon
                more, colon, reason = reason[1:].partition(':')
                name += '::' + more
            if not colon or not reason.strip():
                sys.exit(f'{path}:{number}: expected "Name: reason"')
            allowed[name.strip()] = reason.strip()
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('folder')
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--allow')
    args = parser.parse_args()
    functions, classes = code_names(args.root)
    allowed = read_allowed(args.allow)
    missing = sorted(n for n in documented_functions(args.folder)
                     if n not in allowed and not is_defined(n, functions, classes))
    for name in missing:
        print(name)
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
