#!/usr/bin/python3
"""Runs the RFC 7208 test suite through the gateway's SPF evaluator.

Each scenario's zone data is served in turn by one python3-dnslib responder
of zone_responder.py; one driver program runs every scenario's cases and
prints one result each. A case passes when its result is one the suite allows, or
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
import tempfile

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


class Driver:
    """The driver program and one responder, started once for all scenarios:
    each scenario's zone replaces the last one's, and its cases go to the
    same driver (a start of the sanitised program costs more than a
    scenario's checks)."""

    def __init__(self, driver):
        self.servers, self.resolver, port = zone_responder.start({})
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([driver, str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True)

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=600)
        self.servers.stop()
        if code != 0:
            raise RuntimeError("driver failed (%d): %s" % (code, self._error_text()))

    def _error_text(self):
        self.errors.seek(0)
        return self.errors.read()[-2000:]

    def run_scenario(self, scenario):
        self.resolver.serve(scenario.get("zonedata") or {})
        cases = list(scenario["tests"].items())
        self.process.stdin.write("".join(
            "%s\t%s\t%s\n" % (str(c.get("host", "")), str(c.get("mailfrom", "")), str(c.get("helo", "")))
            for _, c in cases))
        self.process.stdin.flush()
        results = []
        for _ in cases:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("driver gave %d results for %d cases (exit %s): %s" %
                                   (len(results), len(cases), self.process.poll(), self._error_text()))
            results.append(int(line.split()[0]))
        return [(name, case, NAMES.get(r, str(r))) for (name, case), r in zip(cases, results)]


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
    driver = Driver(args.driver)
    outcomes = [outcome for scenario in scenarios for outcome in driver.run_scenario(scenario)]
    driver.close()
    for name, case, ours in outcomes:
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
