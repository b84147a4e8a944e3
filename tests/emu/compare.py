#!/usr/bin/env python3
"""The target image on the emulated board must print what the simulated board prints.

Each case runs rtdprobe-emu and rtdprobe-sim with the same board options and compares stdout
byte for byte. The one difference allowed is the last digit of a number that lies exactly
halfway between two printed values, where the two C libraries may round differently; such a
pair is reported, and accepted only if the midpoint of the two printed values is exactly
representable as a double (otherwise it cannot have been a tie).
"""
import re
import subprocess
import sys
from fractions import Fraction

from programs import SKIP, difference, no_image, parser, verdicts

# name, board options (the replay file is substituted for {replay})
CASES = [
    ("three cycles with noise", ["--cycles", "3", "--noise", "3", "--seed", "7"]),
    ("replay across every window bound", ["--cycles", "3", "--replay", "{replay}"]),
    ("open sensor", ["--fault", "open"]),
    ("converter absent", ["--fault", "absent"]),
    ("sensor open for a while, heavy noise", ["--cycles", "2", "--fault", "open@5-8",
                                               "--noise", "50", "--seed", "3"]),
    ("one SPI frame fails", ["--fault", "spi-error@3"]),
    ("supply low, cold sensor", ["--fault", "supply-low", "--temperature", "-150"]),
    ("console input, fixed length", ["--seconds", "5", "--input", "r@1", "--input", "s@2.5"]),
]
# Both engines also run clean under every datasheet rule (a broken one fails the run): three
# noisy cycles with each fault switched on and off again. A window of failing frames ends at a
# different frame on each engine (the emulated CPU takes time), which moves the noise of the
# conversions after it, so that case runs without noise.
CASES += [("three noisy cycles, fault " + fault,
           ["--cycles", "3", "--noise", "3", "--seed", "11", "--fault", fault])
          for fault in ["open@5-40", "short@5-40", "supply-low@5-40", "supply-high@5-40",
                        "absent@5-40", "spi-error@5"]]
CASES += [("three cycles, SPI frames failing from 5 to 40 s",
           ["--cycles", "3", "--fault", "spi-error@5-40"])]

NUMBER = re.compile(rb"[-+]?\d+\.\d+")


def is_dyadic(value):
    return (value.denominator & (value.denominator - 1)) == 0


def tie_differences(a, b):
    """Pairs of numbers that differ only as a rounded tie; None if anything else differs."""
    if NUMBER.sub(b"#", a) != NUMBER.sub(b"#", b):
        return None
    ties = []
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        if x == y:
            continue
        fx, fy = Fraction(x.decode()), Fraction(y.decode())
        decimals = len(x.split(b".")[1])
        if len(y.split(b".")[1]) != decimals or abs(fx - fy) != Fraction(1, 10**decimals):
            return None
        if not is_dyadic((fx + fy) / 2):
            return None
        ties.append((x.decode(), y.decode()))
    return ties


def run_case(args, name, options):
    options = [o.replace("{replay}", args.replay) for o in options]
    emu = subprocess.run([args.emu, "--image", args.image] + options, capture_output=True,
                         timeout=300)
    sim = subprocess.run([args.sim] + options, capture_output=True, timeout=300)
    label = "%s (%s)" % (name, " ".join(options))
    if emu.returncode != 0 or sim.returncode != 0:
        return False, "%s: exit status emu %d, sim %d\n%s" % (
            label, emu.returncode, sim.returncode, emu.stderr.decode(errors="replace"))
    if not sim.stdout:
        return False, "%s: the simulator printed nothing" % label
    if emu.stdout == sim.stdout:
        return True, "%s: %d bytes identical" % (label, len(emu.stdout))
    ties = tie_differences(emu.stdout, sim.stdout)
    if ties is None:
        return False, "%s: outputs differ %s" % (label, difference(emu.stdout, sim.stdout))
    return True, "%s: identical but for rounded ties (emu, sim): %s" % (label, ties)


def main():
    p = parser()
    p.add_argument("--replay", required=True)
    args = p.parse_args()
    if no_image(args):
        return SKIP
    return verdicts(lambda c: run_case(args, *c), CASES)


if __name__ == "__main__":
    sys.exit(main())
