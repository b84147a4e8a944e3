#!/usr/bin/env python3
"""One SPI mode fault, or many seconds of them, must not stop the board: each frame of a mode
entry (RESET, the register write, START) and a sample read failing once, and a fault window,
on both programs. Each run prints the same bytes on both, and in its last cycle every channel
reports its value again, with no error line."""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

SKIP = 77
HEADER = b"Measurement temperature:\n\r\r"
REPORTS = [b" Ohm\t", b"\t Extern reference 0.21 V =  ", b"\t AIN0 to AVSS\t\t =  ",
           b"\t AIN1 to AVSS\t\t =  ", b"\t Supply voltage\t\t =  ",
           b"\t Reference voltage\t =  ", b"\t Internal temperature\t =  "]

# name, cycles, fault, the datasheet rules the firmware then breaks (the converter still
# converting when its registers are written; left in single-shot mode)
CASES = [
    ("RESET of the external reference check fails", 2, "spi-frame=06@20",
     ["ads1120.write-while-converting"]),
    ("its register write fails", 2, "spi-frame=43@20", ["ads1120.start-single-shot"]),
    ("its START fails", 2, "spi-frame=08@20", []),
    ("a sample read fails", 2, "spi-frame=00@23", []),
    ("the first frame of the run fails (RESET)", 2, "spi-frame#1", []),
    ("every frame fails from 60 s to 1800 s", 70, "spi-error@60-1800", []),
]
RULE_BROKEN = 8


def last_cycle(out):
    """What the last whole cycle printed: from its header to the next cycle's RESET."""
    return out[out.rfind(HEADER):]


def run(command, cycles, rules):
    try:
        # A board that stops never reaches its last cycle; give up well after it should.
        done = subprocess.run(command, capture_output=True, timeout=30 + cycles)
    except subprocess.TimeoutExpired:
        raise RuntimeError("%s: still running after %d s" % (" ".join(command), 30 + cycles))
    stderr = done.stderr.decode(errors="replace")
    broken = sorted(set(re.findall(r"^rule (\S+) broken at ", stderr, re.M)))
    if broken != sorted(rules) or done.returncode != (RULE_BROKEN if rules else 0):
        raise RuntimeError("%s: exit status %d, rules broken %s (expected %s)\n%s" % (
            " ".join(command), done.returncode, broken, sorted(rules), stderr))
    return done.stdout


def check(args, name, cycles, fault, rules):
    options = ["--cycles", str(cycles)]
    label = "%s (--fault %s)" % (name, fault)
    try:
        sim = run([args.sim] + options + ["--fault", fault], cycles, rules)
        emu = run([args.emu, "--image", args.image] + options + ["--fault", fault], cycles, rules)
    except RuntimeError as e:
        return False, "%s: %s" % (label, e)
    if emu != sim:
        first = next((i for i, (p, q) in enumerate(zip(emu, sim)) if p != q),
                     min(len(emu), len(sim)))
        return False, "%s: emu and sim differ from byte %d\n  emu: %r\n  sim: %r" % (
            label, first, emu[max(0, first - 40):first + 40], sim[max(0, first - 40):first + 40])
    last = last_cycle(emu)
    missing = [r.decode().strip() for r in REPORTS if r not in last]
    if missing or b"error" in last.lower():
        return False, "%s: the last cycle lacks %s or has an error line:\n%r" % (
            label, missing, last[:400])
    return True, "%s: %d bytes identical, every channel reports in the last cycle" % (
        label, len(emu))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--emu", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--hour", action="store_true",
                   help="run the fault window case for 135 cycles (an hour) instead of 70")
    args = p.parse_args()
    if not os.path.exists(args.image):
        print("SKIP: no target image at %s (build it with the stm32f030 preset)" % args.image)
        return SKIP
    cases = [(n, 135 if args.hour and c == 70 else c, f, r) for n, c, f, r in CASES]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        results = list(pool.map(lambda c: check(args, *c), cases))
    for ok, text in results:
        print(("ok   " if ok else "FAIL ") + text)
    return 0 if all(ok for ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
