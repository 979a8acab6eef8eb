#!/usr/bin/env python3
"""Runs benchmark pairs: our side and its yardstick, in turn, in alternating
order (ours first in odd rounds, the yardstick first in even ones), each side
a run of a Google Benchmark program of its own, and prints each pair's ratio
and then the min, median and max of the ratios per row.

A pair is given as  "title|program:benchmark|program:benchmark|counter=row,..."
(ours first, then the yardstick). Each counter named becomes a row: the ratio
of our counter to the yardstick's, higher is better for us. A side whose run
reports an error (a benchmark checks its own answers: every message
delivered, fetched or routed) stops the script with that error and a non-zero
status, never a rate; so do a malformed --pair, a counter a side does not
report and a yardstick whose counter is 0.

Every run is pinned to the CPUs in QM_BENCH_CPUS, by default the last four of
the machine when it has eight or more, else none ("none" turns it off); the
load average is printed beside each pair, since the machine may be shared.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def default_cpus():
    wanted = os.environ.get("QM_BENCH_CPUS", "")
    if wanted == "none":
        return ""
    if wanted:
        return wanted
    count = os.cpu_count() or 1
    return f"{count - 4}-{count - 1}" if count >= 8 else ""


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def run_side(build, side, cpus, extra):
    program, name = side.split(":", 1)
    with tempfile.NamedTemporaryFile(prefix="qm-bench-", suffix=".json") as out:
        command = [os.path.join(build, program), f"--benchmark_filter=^{name}(/|$)", f"--benchmark_out={out.name}",
                   "--benchmark_out_format=json", *extra]
        if cpus:
            command = ["taskset", "-c", cpus, *command]
        try:
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        except OSError as error:
            sys.exit(f"{program} {name}: could not run: {error.strerror}")
        try:
            runs = json.load(open(out.name)).get("benchmarks", [])
        except ValueError:
            runs = []
    if not runs:
        sys.exit(f"{program} {name}: no result (exit {done.returncode})\n{done.stderr[-2000:]}")
    run = runs[0]
    if run.get("error_occurred"):
        sys.exit(f"{program} {name}: {run.get('error_message')}")
    return run


def parse_pair(text):
    """(title, ours, theirs, [(counter, row)]) of a --pair; None when it is
    malformed."""
    fields = text.split("|")
    if len(fields) != 4 or not fields[0]:
        return None
    title, ours, theirs, counters = fields
    if not all(is_side(side) for side in (ours, theirs)):
        return None
    rows = [c.split("=", 1) for c in counters.split(",")]
    if not all(len(row) == 2 and row[0] and row[1] for row in rows):
        return None
    return title, ours, theirs, [tuple(row) for row in rows]


def is_side(text):
    program, _, benchmark = text.partition(":")
    return bool(program and benchmark)


def counter_of(result, counter, title, side):
    value = result.get(counter)
    if not isinstance(value, (int, float)):
        sys.exit(f"{title}: {side} reports no counter {counter}")
    return value


def spread(values):
    values = sorted(values)
    return f"{values[0]:.3f} / {statistics.median(values):.3f} / {values[-1]:.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder the programs' paths start from")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("QM_BENCH_ROUNDS", "6")))
    parser.add_argument("--pair", action="append", required=True)
    parser.add_argument("--same", default="",
                        help="counters both sides must report alike, or the script stops (comma-separated)")
    parser.add_argument("--show", default="", help="counters printed after each run that has them (comma-separated)")
    parser.add_argument("extra", nargs="*", help="options for every program (after --)")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error(f"--rounds {args.rounds}: at least one round")

    cpus = default_cpus()
    print(f"pinned to CPUs {cpus} (taskset)" if cpus else "not pinned", flush=True)
    pairs = []
    for text in args.pair:
        pair = parse_pair(text)
        if pair is None:
            parser.error(f'--pair "{text}": expected "title|program:benchmark|program:benchmark|counter=row,..."')
        pairs.append(pair)

    ratios = {(title, row): [] for title, _, _, rows in pairs for _, row in rows}
    for round_number in range(1, args.rounds + 1):
        for title, ours, theirs, rows in pairs:
            ours_first = round_number % 2 == 1
            order = [("ours", ours), ("yardstick", theirs)] if ours_first else [("yardstick", theirs), ("ours", ours)]
            results = {}
            for role, side in order:
                results[role] = run_side(args.build, side, cpus, args.extra)
                shown = [f"{c} {results[role][c]:.1f}" for c in args.show.split(",") if c and c in results[role]]
                if shown:
                    print(f"  {side}: {', '.join(shown)}", flush=True)
            for counter in filter(None, args.same.split(",")):
                values = [results[role].get(counter) for role in ("ours", "yardstick")]
                if None not in values and values[0] != values[1]:
                    sys.exit(f"{title}: {counter} differs, {values[0]} against {values[1]}: not the same answer")
            for counter, row in rows:
                mine = counter_of(results["ours"], counter, title, ours)
                yardstick = counter_of(results["yardstick"], counter, title, theirs)
                if yardstick == 0:
                    sys.exit(f"{title}: {theirs} reports {counter} 0: no ratio to it")
                ratio = mine / yardstick
                ratios[(title, row)].append(ratio)
                print(f"round {round_number} ({'ours' if ours_first else 'yardstick'} first), {title}, {row}: "
                      f"{mine:.1f} against {yardstick:.1f} {counter}, ratio {ratio:.3f} (load {load_average()})",
                      flush=True)
    print(f"ratio ours/yardstick, min / median / max of {args.rounds} alternating pairs:")
    for (title, row), values in ratios.items():
        print(f"  {title}, {row}: {spread(values)}")


if __name__ == "__main__":
    main()
