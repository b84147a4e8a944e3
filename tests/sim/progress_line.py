"""rtdprobe-sim's progress line, on a terminal as a person sees it: how far the run is, as board
time of the run's length and a share of it, rewritten in place, ending at 100 %; a run in
cycles says its length is about that; a run without a terminal on stderr prints no line.

    progress_line.py SIM
"""
import json
import os
import pty
import re
import subprocess
import sys
import time

sim = sys.argv[1]
failures = []
# The run's length in cycles as the program estimates it, from the tools' profile.
cycle = json.loads(subprocess.run([sim, "--profile"], check=True, capture_output=True,
                                  text=True).stdout)["cycle_seconds"]


def progress(args):
    """stderr of a run whose stderr is a terminal, with stdout thrown away."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([sim, *args], stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    out = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    os.close(master)
    proc.wait()
    return out.decode("ascii", "replace")


def shown(text, total):
    return re.findall(r"\rboard ([0-9.]+) s of " + re.escape(total) +
                      r" \(([0-9]+)%\), wall [0-9.]+ s ", text)


# Long enough that the line is shown more than once (about twice a wall second). A run that
# ends within a wall second on a fast host shows none; it is tried again ten times as long.
for lengths in (((["--seconds", "40000"], "40000.0 s"), (["--seconds", "400000"], "400000.0 s")),
                ((["--cycles", "1500"], "about %.1f s" % (1500 * cycle)),
                 (["--cycles", "15000"], "about %.1f s" % (15000 * cycle)))):
    for args, total in lengths:
        start = time.monotonic()
        text = progress(args)
        shows = shown(text, total)
        if len(shows) >= 2 or time.monotonic() - start >= 1.0:
            break
    if len(shows) < 2:
        failures.append(f"{args}: progress lines {text!r}")
        continue
    shares = [int(s) for _, s in shows]
    if shares != sorted(shares) or shares[-1] != 100 or not text.endswith("\r\n"):
        failures.append(f"{args}: shares {shares}, ending {text[-10:]!r}")

quiet = subprocess.run([sim, "--seconds", "40000"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
if quiet.stderr:
    failures.append(f"stderr not a terminal: {quiet.stderr[:200]!r}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
