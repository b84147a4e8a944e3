#!/usr/bin/env python3
"""Prints the largest resident size of rtdprobe-sim and rtdprobe-emu over runs of 2 and 40 cycles
on the default board (serial bytes to /dev/null), and over runs of 100 and 2000 board seconds
with a value-change dump: a run keeps nothing that grows with its length, so the figures of each
program in each row should be about the same.

    bench/run_memory.py [--build build/host] [--cycles 2 40] [--vcd-seconds 100 2000]
"""
import argparse
import os
import subprocess
import sys
import tempfile


def max_rss_kib(command):
    """The child's largest resident size in KiB, and its exit status."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(command, stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_maxrss, child.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "host"))
    parser.add_argument("--cycles", type=int, nargs="+", default=[2, 40])
    parser.add_argument("--vcd-seconds", type=int, nargs="+", default=[100, 2000])
    args = parser.parse_args()
    programs = [("rtdprobe-sim", os.path.join(args.build, "tools", "sim", "rtdprobe-sim")),
                ("rtdprobe-emu", os.path.join(args.build, "tools", "emu", "rtdprobe-emu"))]
    failed = False
    for name, path in programs:
        figures = []
        for cycles in args.cycles:
            kib, status = max_rss_kib([path, "--cycles", str(cycles)])
            failed |= status != 0
            figures.append(f"{cycles} cycles {kib / 1024:.1f} MiB" + ("" if status == 0 else f" (exit {status})"))
        print(f"{name:14s} largest resident size: " + ", ".join(figures))
    with tempfile.TemporaryDirectory() as work:
        dump = os.path.join(work, "pins.vcd")
        for name, path in programs:
            figures = []
            for seconds in args.vcd_seconds:
                kib, status = max_rss_kib([path, "--seconds", str(seconds), "--vcd", dump])
                failed |= status != 0
                size = os.path.getsize(dump) / 1e6
                figures.append(f"{seconds} s {kib / 1024:.1f} MiB ({size:.0f} MB dump)"
                               + ("" if status == 0 else f" (exit {status})"))
            print(f"{name:14s} with --vcd: " + ", ".join(figures))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
