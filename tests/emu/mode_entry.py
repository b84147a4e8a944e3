#!/usr/bin/env python3
"""Every mode entry on the converter's bus, from the pins of both programs: the same bytes in
the same order (RESET; WREG of the four registers; START/SYNC), and after RESET the bus stays
quiet for the converter's reset time before the register write. Prints the gap and the
cycle's length."""
import os
import sys
import tempfile

from pins import mode_entries
from programs import engines, failed, parser, run_with_pins

RESET_TIME_NS = 50000 + 32 * 1e9 / 4.096e6  # 50 us + 32 t(CLK), 57.8 us
IMAGES = [  # REG0, REG1, REG2 of each entry, in the cycle's order; REG3 is always 0x80
    (0x05, 0x04, 0x46), (0xA5, 0x04, 0x46), (0x81, 0x04, 0x06), (0x91, 0x04, 0x06),
    (0xD1, 0x04, 0x06), (0xC1, 0x04, 0x46), (0xA1, 0x06, 0x06)]


def check(name, command, work):
    entries = mode_entries(run_with_pins(command, ["--seconds", "28"],
                                         os.path.join(work, name + ".vcd")))
    failures = []
    if len(entries) != 8:
        failures.append(f"{name}: {len(entries)} mode entries in 28 s, expected 8")
    for i, entry in enumerate(entries):
        want = [0x06, 0x43, *IMAGES[i % 7], 0x80, 0x08]
        got = [byte for _, _, byte in entry]
        if got != want:
            failures.append(f"{name}: entry {i} sends {bytes(got).hex(' ')}")
        gap = entry[1][0] - entry[0][1]
        if gap < RESET_TIME_NS:
            failures.append(f"{name}: entry {i}: WREG {gap / 1000:.2f} us after RESET, "
                            f"needs {RESET_TIME_NS / 1000:.1f}")
    if entries:
        gaps = [(e[1][0] - e[0][1]) / 1000 for e in entries]
        cycle = (entries[7][0][0] - entries[0][0][0]) / 1e9 if len(entries) > 7 else 0
        print(f"{name}: RESET to WREG {min(gaps):.2f} to {max(gaps):.2f} us, "
              f"cycle {cycle:.6f} s")
    return failures


def main():
    args = parser().parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, command in engines(args):
            failures += check(name, command, work)
    return failed(failures)


if __name__ == "__main__":
    sys.exit(main())
