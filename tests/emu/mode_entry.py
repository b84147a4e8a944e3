#!/usr/bin/env python3
"""Every mode entry on the converter's bus, from the pins of both programs: the same bytes in
the same order (RESET; WREG of the four registers; START/SYNC), and after RESET the bus stays
quiet for the converter's reset time before the register write. Over several cycles the
emulated image enters every mode when the simulated board does, within 5 ms: the chip's own
CPU time (a PT100 report takes about 3.2 ms) must not slow the firmware's clock. Prints the
gap, the cycle's length and how far the emulator's entries lag."""
import json
import math
import os
import subprocess
import sys
import tempfile

from pins import mode_entries
from programs import engines, failed, parser, run_with_pins

RESET_TIME_NS = 50000 + 32 * 1e9 / 4.096e6  # 50 us + 32 t(CLK), 57.8 us
CYCLES = 3
LAG_NS = 5e6  # an entry on the emulated image after the simulated board's


def check(name, command, work, profile):
    images = [m["image"] for m in profile["modes"]]  # in the cycle's order
    modes = len(images)
    # The cycles and the next cycle's first entry, a little more than their length.
    seconds = math.ceil(CYCLES * profile["cycle_seconds"] + 1)
    entries = mode_entries(run_with_pins(command, ["--seconds", str(seconds)],
                                         os.path.join(work, name + ".vcd")))
    failures = []
    if len(entries) != CYCLES * modes + 1:
        failures.append(f"{name}: {len(entries)} mode entries in {seconds} s, "
                        f"expected {CYCLES * modes + 1}")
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
    return failures, entries


def lags(sim, emu):
    """How much later the emulated image begins each entry (its RESET) than the simulated
    board."""
    failures, worst = [], 0
    for i, (s, e) in enumerate(zip(sim, emu)):
        lag = e[0][0] - s[0][0]
        worst = max(worst, abs(lag))
        if abs(lag) > LAG_NS:
            failures.append(f"entry {i} on the emulator at {e[0][0] / 1e9:.6f} s, "
                            f"{lag / 1e6:+.3f} ms from the simulator's")
    print(f"emulator's entries from the simulator's: at most {worst / 1e6:.3f} ms apart "
          f"over {len(emu)} entries")
    return failures


def main():
    p = parser()
    args = p.parse_args()
    profile = json.loads(subprocess.run([args.sim, "--profile"], check=True, capture_output=True,
                                        text=True).stdout)
    failures, entries = [], {}
    with tempfile.TemporaryDirectory() as work:
        for name, command in engines(args):
            found, entries[name] = check(name, command, work, profile)
            failures += found
    if "emu" in entries:
        failures += lags(entries["sim"], entries["emu"])
    return failed(failures)


if __name__ == "__main__":
    sys.exit(main())
