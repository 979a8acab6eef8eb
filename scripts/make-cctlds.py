#!/usr/bin/env python3
"""Writes app/ccTlds.cfg, the country second-level domains (co.uk, com.au)
the URI blocklist check keeps a third label for: the two-label public
suffixes of the ICANN part of Debian's publicsuffix list whose top-level
domain is a two-letter country code. Run it again when the list changes:

    python3 scripts/make-cctlds.py [/usr/share/publicsuffix/public_suffix_list.dat] [app/ccTlds.cfg]
"""
import os
import re
import sys

SOURCE = "/usr/share/publicsuffix/public_suffix_list.dat"
NAME = re.compile(r"^[a-z0-9-]+\.[a-z]{2}$")


def country_suffixes(lines):
    names, icann = set(), False
    for line in lines:
        line = line.strip()
        if line.startswith("// ===BEGIN ICANN DOMAINS==="):
            icann = True
        elif line.startswith("// ===END ICANN DOMAINS==="):
            icann = False
        elif icann and NAME.match(line):
            names.add(line)
    return sorted(names)


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else SOURCE
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "app", "ccTlds.cfg")
    with open(source, encoding="utf-8") as f:
        names = country_suffixes(f)
    with open(target, "w", encoding="ascii", newline="\n") as out:
        out.write("# Country second-level domains, one a line; made by scripts/make-cctlds.py\n")
        out.write("# from Debian's publicsuffix list. Lines starting with # are skipped.\n")
        for name in names:
            out.write(name + "\n")
    print(f"{len(names)} names written to {target}")


if __name__ == "__main__":
    main()
