#!/usr/bin/env python3
"""scripts/bench/pairs.py against stand-in benchmark programs that write
Google Benchmark's JSON: a good pair prints its ratios; a malformed --pair,
a counter a side does not report, a yardstick of 0 and a program that cannot
run each stop the script with a message that says what is wrong and a
non-zero status, never a Python traceback."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

PAIRS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "pairs.py")

# A benchmark program that reports the counters of its environment variable.
PROGRAM = """#!{python}
import json, sys
out = next(a.split("=", 1)[1] for a in sys.argv if a.startswith("--benchmark_out="))
json.dump({{"benchmarks": [dict(name="Run", **{counters})]}}, open(out, "w"))
"""


class Pairs(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.TemporaryDirectory(prefix="qm-pairs-")
        self.addCleanup(self.build.cleanup)
        for name, counters in {"fast": {"rate": 20.0}, "slow": {"rate": 10.0}, "zero": {"rate": 0},
                               "bare": {"other": 1.0}}.items():
            path = os.path.join(self.build.name, name)
            with open(path, "w") as f:
                f.write(PROGRAM.format(python=sys.executable, counters=json.dumps(counters)))
            os.chmod(path, 0o755)

    def run_pairs(self, *pairs):
        command = [sys.executable, PAIRS, "--build", self.build.name, "--rounds", "2"]
        for pair in pairs:
            command += ["--pair", pair]
        env = dict(os.environ, QM_BENCH_CPUS="none")
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=60, check=False)

    def test_a_good_pair_prints_its_ratios(self):
        done = self.run_pairs("speed|fast:Run|slow:Run|rate=messages")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("speed, messages: 2.000 / 2.000 / 2.000", done.stdout)

    def test_faults_stop_the_script_saying_what_is_wrong(self):
        cases = [
            ("a pair of three fields", "speed|fast:Run|rate=messages", '--pair "speed|fast:Run|rate=messages"'),
            ("a side without its benchmark", "speed|fast|slow:Run|rate=messages", "expected"),
            ("a row without its name", "speed|fast:Run|slow:Run|rate", "expected"),
            ("a counter ours lacks", "speed|bare:Run|slow:Run|rate=messages", "speed: bare:Run reports no counter rate"),
            ("a counter the yardstick lacks", "speed|fast:Run|bare:Run|rate=messages",
             "speed: bare:Run reports no counter rate"),
            ("a yardstick of 0", "speed|fast:Run|zero:Run|rate=messages", "speed: zero:Run reports rate 0"),
            ("a program that is not there", "speed|missing:Run|slow:Run|rate=messages", "missing Run: could not run"),
        ]
        for name, pair, message in cases:
            with self.subTest(name):
                done = self.run_pairs(pair)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
