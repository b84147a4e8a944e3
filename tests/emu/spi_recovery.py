#!/usr/bin/env python3
"""One SPI mode fault, or many seconds of them, must not stop the board: each frame of a mode
entry (RESET, the register write, START) and a sample read failing once, and fault windows,
on both programs. A single failed frame costs at most its own dwell: the next mode entry
measures again. In the last cycle of every run each channel reports its value again, with no
error line, and both programs print the same bytes.

A window of time is placed by board time, and the emulated core runs a few milliseconds behind
the simulated one (its reports cost it time). So the window that must give the same bytes is
placed from the pins of a healthy run of each: it opens and closes in the 100 ms after a mode
entry's START on both, where no frame goes out. The hour's run with its window from 60 s to
1800 s opens in the middle of a dwell, where one data-ready edge more or less may fall inside
it on the slower core; there only the recovery is checked."""
import os
import re
import subprocess
import sys
import tempfile

from pins import mode_entries, read_vcd
from programs import SKIP, difference, engines, no_image, parser, verdicts

HEADER = b"Measurement temperature:\n\r\r"
REPORTS = [b" Ohm\t", b"\t Extern reference 0.21 V =  ", b"\t AIN0 to AVSS\t\t =  ",
           b"\t AIN1 to AVSS\t\t =  ", b"\t Supply voltage\t\t =  ",
           b"\t Reference voltage\t =  ", b"\t Internal temperature\t =  "]
START_WAIT_NS = 100_000_000  # the mode entry's wait after START, with data ready masked

# name, cycles, fault ({window} is placed from the pins), bytes of both programs the same,
# the datasheet rules the firmware then breaks (none: left in single-shot mode, which the
# datasheet allows, it gets a finding; without RESET the register write restarts a conversion,
# which the START after it means)
CASES = [
    ("RESET of the external reference check fails", 2, "spi-frame=06@20", True, []),
    ("its register write fails", 2, "spi-frame=43@20", True, []),
    ("its START fails", 2, "spi-frame=08@20", True, []),
    ("a sample read fails", 2, "spi-frame=00@23", True, []),
    ("the first frame of the run fails (RESET)", 2, "spi-frame#1", True, []),
    ("every frame fails from the external reference check to the second AIN0 check", 3,
     "spi-error@{window}", True, []),
    ("every frame fails from 60 s to 1800 s, an hour's run", 135, "spi-error@60-1800", False,
     []),
]
RULE_BROKEN = 8


def last_cycle(out):
    """What the last whole cycle printed: from its header to the next cycle's RESET."""
    return out[out.rfind(HEADER):]


def run(command, cycles, rules=(), lenient=False):
    try:
        # A board that stops never reaches its last cycle; give up well after it should.
        done = subprocess.run(command, capture_output=True, timeout=30 + cycles)
    except subprocess.TimeoutExpired:
        raise RuntimeError("%s: still running after %d s" % (" ".join(command), 30 + cycles))
    stderr = done.stderr.decode(errors="replace")
    broken = sorted(set(re.findall(r"^rule (\S+) broken at ", stderr, re.M)))
    if broken != sorted(rules) or done.returncode != (RULE_BROKEN if rules and not lenient else 0):
        raise RuntimeError("%s: exit status %d, rules broken %s (expected %s)\n%s" % (
            " ".join(command), done.returncode, broken, sorted(rules), stderr))
    return done.stdout


def window(commands, work):
    """START to START+100 ms of the second and the tenth mode entry on both programs: a
    window from the middle of the first overlap to the middle of the second."""
    waits = []
    for i, command in enumerate(commands):
        vcd = os.path.join(work, "healthy%d.vcd" % i)
        run(command + ["--cycles", "2", "--vcd", vcd], 2)
        waits.append([entry[6][1] for entry in mode_entries(read_vcd(vcd))])
    ends = []
    for k in (1, 9):
        opens, closes = max(w[k] for w in waits), min(w[k] for w in waits) + START_WAIT_NS
        if opens >= closes:
            raise RuntimeError("the programs' mode entries %d lie %.1f ms apart" %
                               (k, (opens - closes + START_WAIT_NS) / 1e6))
        ends.append("%.6f" % ((opens + closes) / 2e9))
    return "-".join(ends)


def check(commands, case, placed):
    name, cycles, fault, same, rules = case
    fault = fault.replace("{window}", placed)
    label = "%s (--fault %s)" % (name, fault)
    try:
        sim, emu = (run(command + ["--cycles", str(cycles), "--fault", fault], cycles, rules)
                    for command in commands)
        # With --lenient the same rules are reported, the run exits 0 and prints the same.
        if rules and any(run(command + ["--cycles", str(cycles), "--fault", fault, "--lenient"],
                             cycles, rules, lenient=True) != out
                         for command, out in zip(commands, (sim, emu))):
            return False, "%s: --lenient changes stdout" % label
    except RuntimeError as e:
        return False, "%s: %s" % (label, e)
    if same and emu != sim:
        return False, "%s: emu and sim differ %s" % (label, difference(emu, sim))
    if same and cycles == 2:
        # A single failed frame costs at most the dwell it falls in: the channels of the
        # entries after it report in the same cycle.
        healthy = run(commands[0] + ["--cycles", "1"], 1)
        first = emu[:emu.find(HEADER, emu.find(HEADER) + 1)]
        lost = [r.decode().strip() for r in REPORTS if r in healthy and r not in first]
        if len(lost) > 1:
            return False, "%s: the first cycle lacks %s" % (label, lost)
    for engine, out in (("sim", sim), ("emu", emu)):
        last = last_cycle(out)
        missing = [r.decode().strip() for r in REPORTS if r not in last]
        if missing or b"error" in last.lower():
            return False, "%s: %s's last cycle lacks %s or has an error line:\n%r" % (
                label, engine, missing, last[:400])
    return True, "%s: %s, every channel reports in the last cycle" % (
        label, "%d bytes identical" % len(emu) if same else "%d and %d bytes" % (len(emu), len(sim)))


def main():
    args = parser().parse_args()
    if no_image(args):
        return SKIP
    commands = [command for _, command in engines(args)]  # the simulator's, the emulator's
    with tempfile.TemporaryDirectory() as work:
        placed = window(commands, work)
    return verdicts(lambda c: check(commands, c, placed), CASES)


if __name__ == "__main__":
    sys.exit(main())
