#!/usr/bin/env python3
"""Runs a build's tests with ctest, its own output passed through, and then prints the suite's
wall time, the test time summed over the tests and the five slowest tests. Exits with ctest's
status.

    bench/suite_time.py [--preset host] [ctest arguments ...]
"""
import argparse
import os
import re
import subprocess
import sys
import time

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("--preset", default="host")
args, rest = parser.parse_known_args()

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
start = time.monotonic()
proc = subprocess.Popen(["ctest", "--preset", args.preset, *rest], cwd=root,
                        stdout=subprocess.PIPE, text=True, errors="replace")
times = []
for line in proc.stdout:
    sys.stdout.write(line)
    m = re.search(r"Test +#\d+: (\S+) .*?([0-9.]+) sec$", line.rstrip())
    if m:
        times.append((float(m.group(2)), m.group(1)))
proc.wait()
wall = time.monotonic() - start

print(f"\nsuite ({args.preset}): {len(times)} tests in {wall:.1f} s wall, "
      f"{sum(t for t, _ in times):.1f} s of test time summed")
print("slowest five:")
for t, name in sorted(times, reverse=True)[:5]:
    print(f"  {t:6.2f} s  {name}")
sys.exit(proc.returncode)
