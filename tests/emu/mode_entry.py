#!/usr/bin/env python3
"""Every mode entry on the converter's bus, from the pins of both programs: the same bytes in
the same order (RESET; WREG of the four registers; START/SYNC), and after RESET the bus stays
quiet for the converter's reset time before the register write. Prints the gap and the
cycle's length."""
import json
import math
import os
import subprocess
import sys
import tempfile

from pins import mode_entries
from programs import engines, failed, parser, run_with_pins

RESET_TIME_NS = 50000 + 32 * 1e9 / 4.096e6  # 50 us + 32 t(CLK), 57.8 us


def check(name, command, work, profile):
    images = [m["image"] for m in profile["modes"]]  # in the cycle's order
    modes = len(images)
    # A cycle and the next cycle's first entry.
    seconds = math.ceil(profile["cycle_seconds"] + 1)
    entries = mode_entries(run_with_pins(command, ["--seconds", str(seconds)],
                                         os.path.join(work, name + ".vcd")))
    failures = []
    if len(entries) != modes + 1:
        failures.append(f"{name}: {len(entries)} mode entries in {seconds} s, "
                        f"expected {modes + 1}")
    for i, entry in enumerate(entries):
        want = [0x06, 0x43, *images[i % modes], 0x08]
        got = [byte for _, _, byte in entry]
        if got != want:
            failures.append(f"{name}: entry {i} sends {bytes(got).hex(' ')}")
        gap = entry[1][0] - entry[0][1]
        if gap < RESET_TIME_NS:
            failures.append(f"{name}: entry {i}: WREG {gap / 1000:.2f} us after RESET, "
                            f"needs {RESET_TIME_NS / 1000:.1f}")
    if entries:
        gaps = [(e[1][0] - e[0][1]) / 1000 for e in entries]
        cycle = (entries[modes][0][0] - entries[0][0][0]) / 1e9 if len(entries) > modes else 0
        print(f"{name}: RESET to WREG {min(gaps):.2f} to {max(gaps):.2f} us, "
              f"cycle {cycle:.6f} s")
    return failures


def main():
    p = parser()
    p.add_argument("--profile", required=True, help="program that prints the profile as JSON")
    args = p.parse_args()
    profile = json.loads(subprocess.run([args.profile], check=True, capture_output=True,
                                        text=True).stdout)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, command in engines(args):
            failures += check(name, command, work, profile)
    return failed(failures)


if __name__ == "__main__":
    sys.exit(main())
