#!/usr/bin/env python3
"""Prints the largest resident size of rtdprobe-monitor over recordings of 1, 100 and 10,000
cycles and over a hostile file of nothing but PT100 headers (100 MB by default): the monitor
keeps only the cycle under judgement and a bounded plot, so every figure should be about the
same.

    bench/monitor_memory.py [--build build/host] [--cycles 1 100 10000] [--hostile-mb 100]

Each input is read with --check --csv --jsonl (records to /dev/null), and with --plot (gnuplot,
run at the end, is a program of its own, not counted).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def max_rss_kib(command):
    """The program's own largest resident size in KiB, and its status, as GNU time reports it:
    a child's rusage seen from here would start from this Python's own size, which the
    child's exec carries over."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        status = subprocess.run([TIME, "-f", "%M", "-o", report.name, *command], stdout=null,
                                stderr=subprocess.DEVNULL).returncode
        return int(report.read().split()[-1]), status


TIME = shutil.which("time", path="/usr/bin:/bin")


def main():
    if not TIME:
        sys.exit("GNU time is not installed (scripts/install-deps test)")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "host"))
    parser.add_argument("--cycles", type=int, nargs="+", default=[1, 100, 10000])
    parser.add_argument("--hostile-mb", type=int, default=100)
    args = parser.parse_args()
    sim = os.path.join(args.build, "tools", "sim", "rtdprobe-sim")
    monitor = os.path.join(args.build, "tools", "monitor", "rtdprobe-monitor")
    work = tempfile.mkdtemp(prefix="monitor-memory-")
    try:
        inputs = []
        for n in args.cycles:
            path = os.path.join(work, f"{n}.txt")
            with open(path, "wb") as f:
                subprocess.run([sim, "--cycles", str(n), "--noise", "2"], stdout=f, check=True)
            inputs.append((f"{n} cycles", path))
        hostile = os.path.join(work, "headers.txt")
        line = b"Measurement temperature:\n"
        with open(hostile, "wb") as f:
            block = line * (1 << 16)
            for _ in range(args.hostile_mb * (1 << 20) // len(block)):
                f.write(block)
        inputs.append((f"{args.hostile_mb} MB of headers", hostile))
        plot = os.path.join(work, "plot.svg")
        print(f"{'input':22s} {'size':>9s}  {'--check --csv --jsonl':>22s}  {'--plot':>9s}")
        for name, path in inputs:
            check, _ = max_rss_kib([monitor, "--check", "--csv", "/dev/null", "--jsonl",
                                    "/dev/null", path])
            drawn, status = max_rss_kib([monitor, "--plot", plot, path])
            size = os.path.getsize(path) / (1 << 20)
            print(f"{name:22s} {size:7.1f} MB  {check / 1024:18.1f} MiB  {drawn / 1024:5.1f} MiB"
                  + ("" if status == 0 else f" (exit {status})"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
