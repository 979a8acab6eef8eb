#!/usr/bin/python3
"""Runs the RFC 7208 test suite through the gateway's SPF evaluator.

Each scenario's zone data is served by the python3-dnslib responder of
zone_responder.py; the driver program runs the scenario's cases and prints
one result each. A case passes when its result is one the suite allows, or
when the deviation list names it with exactly that result. A listed case
whose result changed fails too, so the list stays true.

Deviation list: one case a line, "name<TAB>our result<TAB>reason"; "#"
starts a comment.
"""
import argparse
import gzip
import os
import subprocess
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zone_responder  # noqa: E402

SUITE = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz"
NAMES = {1: "none", 2: "neutral", 3: "pass", 4: "fail", 5: "softfail", 6: "temperror", 7: "permerror"}


def load_deviations(path):
    deviations = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            name, result, reason = line.split("\t", 2)
            deviations[name] = (result, reason)
    return deviations


def run_scenario(driver, scenario):
    servers, _, port = zone_responder.start(scenario.get("zonedata") or {})
    try:
        cases = list(scenario["tests"].items())
        lines = "".join(
            "%s\t%s\t%s\n" % (str(c.get("host", "")), str(c.get("mailfrom", "")), str(c.get("helo", "")))
            for _, c in cases)
        out = subprocess.run([driver, str(port)], input=lines, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError("driver failed (%d): %s" % (out.returncode, out.stderr[-2000:]))
        results = [int(l.split()[0]) for l in out.stdout.splitlines()]
        if len(results) != len(cases):
            raise RuntimeError("driver gave %d results for %d cases" % (len(results), len(cases)))
        return [(name, case, NAMES.get(r, str(r))) for (name, case), r in zip(cases, results)]
    finally:
        servers.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--deviations", required=True)
    parser.add_argument("--suite", default=SUITE)
    args = parser.parse_args()
    if not os.path.exists(args.suite):
        print("missing %s: run scripts/setup.sh" % args.suite)
        return 1
    with gzip.open(args.suite, "rt", encoding="utf-8") as f:
        scenarios = list(yaml.safe_load_all(f))
    deviations = load_deviations(args.deviations)
    seen = set()
    failures = []
    matched = listed = 0
    for scenario in scenarios:
        for name, case, ours in run_scenario(args.driver, scenario):
            seen.add(name)
            wanted = case["result"] if isinstance(case["result"], list) else [case["result"]]
            if name in deviations:
                if deviations[name][0] == ours:
                    listed += 1
                else:
                    failures.append("%s: listed as %s, now %s (suite wants %s)" %
                                    (name, deviations[name][0], ours, "/".join(wanted)))
            elif ours in wanted:
                matched += 1
            else:
                failures.append("%s\t%s\t(suite wants %s) %s" %
                                (name, ours, "/".join(wanted), case.get("description", "")))
    for name in sorted(set(deviations) - seen):
        failures.append("%s: listed but not in the suite" % name)
    print("%d cases as the suite wants, %d listed deviations, %d failures" % (matched, listed, len(failures)))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
