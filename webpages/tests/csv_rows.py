#!/usr/bin/env python3
"""Reads a CSV file with Python's csv module the strict way and prints each
row, one a line, as its fields hex-encoded (UTF-8) and separated by blanks,
so that the tests compare what a spreadsheet program would read.

usage: csv_rows.py FILE
"""
import csv
import io
import sys


def main():
    with open(sys.argv[1], newline="", encoding="utf-8") as f:
        data = f.read()
    # Every line of the files ends with CR LF.
    if data and (not data.endswith("\r\n") or data.replace("\r\n", "").count("\n")):
        print("LINE-ENDS", file=sys.stderr)
        return 2
    for row in csv.reader(io.StringIO(data, newline=""), strict=True, skipinitialspace=True):
        print(" ".join(field.encode("utf-8").hex() for field in row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
