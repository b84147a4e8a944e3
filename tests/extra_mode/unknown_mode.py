#!/usr/bin/env python3
"""The tools against a firmware with a mode their profile lacks (the test build's extra mode
after the last check, extra_mode.cpp): the simulator and the emulator end the run at the new
mode's register write with a message naming its image and status 12, whatever the run's
length; the monitor's check fails a cycle with lines of a check it does not know (the extra
mode's, as a firmware with a channel for it would print them), filed as garbled without a
channel."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

UNKNOWN = 12
IMAGE = "register image e1 04 06 80"
# The last check of the cycle the firmware and the profile share, then the new mode.
LAST_KNOWN = b"\t Internal temperature\t =  "
# The extra mode's lines as a firmware with a channel for it would print them (an offset check
# of the shorted inputs, out of its window), and the next cycle's header that closes the cycle.
NEW_LINES = (b"Sample value error: \t Inputs shorted =  +0.0020 V\tERROR!!! HIGH OR LOW VOLTAGE"
             b"\n\r") * 2 + b"Measurement temperature:\n\r\r"


def engine_runs(name, command):
    failures = []
    for length in (["--cycles", "1"], ["--cycles", "2"], ["--seconds", "60"]):
        run = subprocess.run(command + length, capture_output=True, timeout=300)
        err = run.stderr.decode(errors="replace")
        what = "%s %s" % (name, " ".join(length))
        print("%s: status %d, %s" % (what, run.returncode, err.strip()))
        if run.returncode != UNKNOWN or IMAGE not in err or "profile does not know" not in err:
            failures.append("%s: status %d, stderr %r" % (what, run.returncode, err))
        # Everything of the modes the profile knows is there, up to the new mode's entry.
        if LAST_KNOWN not in run.stdout.rstrip(b"\n\r").rsplit(b"\n", 1)[-1]:
            failures.append("%s: the output ends %r" % (what, run.stdout[-80:]))
    return failures, run.stdout


def monitor_check(monitor, cycle, work):
    path = os.path.join(work, "eighth.txt")
    with open(path, "wb") as f:
        f.write(cycle + NEW_LINES)
    run = subprocess.run([monitor, "--check", "--jsonl", os.path.join(work, "r.jsonl"), path],
                         capture_output=True, text=True, timeout=60)
    print("monitor --check: status %d, %s" % (run.returncode, run.stdout.strip()))
    failures = []
    if run.returncode != 1 or "FAIL cycle 1: garbled 2 lines" not in run.stdout:
        failures.append("monitor --check: status %d, %r" % (run.returncode, run.stdout))
    with open(os.path.join(work, "r.jsonl")) as f:
        records = [json.loads(line) for line in f]
    new = [r for r in records if "Inputs shorted" in r["text"]]
    if len(new) != 2 or any(r["kind"] != "garbled" or r["channel"] is not None for r in new):
        failures.append("monitor files the new lines as %r" % [(r["kind"], r["channel"])
                                                                for r in new])
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--emu", required=True)
    p.add_argument("--image", required=True, help="the test build's image")
    p.add_argument("--monitor", required=True)
    args = p.parse_args()
    failures, cycle = engine_runs("sim", [args.sim])
    if os.path.exists(args.image):
        failures += engine_runs("emu", [args.emu, "--image", args.image])[0]
    else:
        print("no image of the test build at %s: the emulator is not checked" % args.image)
    with tempfile.TemporaryDirectory() as work:
        failures += monitor_check(args.monitor, cycle, work)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
