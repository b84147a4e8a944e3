#!/usr/bin/env python3
"""Runs the simulator and the emulator of two builds on the same table of runs and says where
they differ: stdout, stderr, the exit status and every file a run writes (--trace, --vcd). For
work on speed, whose every output must stay byte for byte what it was: build the reference
from main before the change (`git archive main | tar -x -C REF`, its host preset), then

    bench/same_bytes.py --ref REF/build/host [--new build/host] [--image build/stm32f030/rtdprobe.elf]

Only the emulator's speed line of --stats (wall time) is left out of the comparison. Exits 1 if
any run differs.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# "$OUT" is a file the run writes; the rest are a user's options.
RUNS = [
    [],
    ["--cycles", "3", "--noise", "3", "--seed", "7"],
    ["--trace", "$OUT"],
    ["--vcd", "$OUT"],
    ["--cycles", "2", "--trace", "$OUT", "--input", "rs@4"],
    ["--fault", "open@3-8"],
    ["--fault", "short@2"],
    ["--fault", "supply-low", "--fault", "supply-high@30", "--cycles", "2"],
    ["--fault", "absent"],
    ["--fault", "spi-error@5"],
    ["--fault", "spi-error@5-9", "--trace", "$OUT"],
    ["--fault", "spi-frame#2"],
    ["--fault", "spi-frame=00@4"],
    ["--fault", "pll-no-lock"],
    ["--fault", "usart-no-ack"],
    ["--fault", "line-framing", "--input", "r@3"],
    ["--fault", "line-noise", "--input", "s@3"],
    ["--fault", "line-overrun", "--input", "rsrs@2"],
    ["--replay", "tests/emu/windows.replay", "--cycles", "2"],
    ["--scenario", "examples/scenarios/sensor-open.scn", "--cycles", "3"],
    ["--scenario", "examples/scenarios/slow-ramp.scn", "--cycles", "2"],
    ["--input", r"r@1.5", "--input", r"s\x41\n@7", "--input", "rrrrrrrrrrrrrrrr@12"],
    ["--temperature", "-150"],
    ["--temperature", "850", "--noise", "40", "--seed", "3", "--cycles", "2"],
    ["--seconds", "0.0003"],
    ["--seconds", "3600"],
]
SIM_ONLY = {("--seconds", "3600")}
EMU_STATS = 4  # the first runs again with --stats on the emulator


def run(tool, args, tmp, tag):
    out = os.path.join(tmp, tag + ".out")
    argv = [a.replace("$OUT", out) for a in args]
    r = subprocess.run([tool, *argv], cwd=ROOT, capture_output=True)
    files = open(out, "rb").read() if os.path.exists(out) else None
    err = r.stderr.decode("latin-1").replace(tmp + "/" + tag, "OUT")
    err = re.sub(r"speed: .* wall s.*\n", "speed: (wall)\n", err)
    return r.returncode, r.stdout, err, files


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ref", required=True, help="the reference build folder (host preset)")
    p.add_argument("--new", default=os.path.join(ROOT, "build/host"))
    p.add_argument("--image", default=os.path.join(ROOT, "build/stm32f030/rtdprobe.elf"))
    p.add_argument("--only", choices=["sim", "emu"])
    args = p.parse_args()
    table = []
    for a in RUNS:
        table.append(("sim", a))
        if tuple(a[-2:]) not in SIM_ONLY:
            table.append(("emu", ["--image", args.image, *a]))
    for a in RUNS[:EMU_STATS]:
        table.append(("emu", ["--image", args.image, "--stats", *a]))
    differ = 0
    with tempfile.TemporaryDirectory() as tmp:
        for n, (engine, a) in enumerate(table):
            if args.only and engine != args.only:
                continue
            exe = {"sim": "tools/sim/rtdprobe-sim", "emu": "tools/emu/rtdprobe-emu"}[engine]
            ref = run(os.path.join(args.ref, exe), a, tmp, f"r{n}")
            new = run(os.path.join(args.new, exe), a, tmp, f"n{n}")
            ref = (ref[0], ref[1], ref[2].replace("OUT", "X"), ref[3])
            new = (new[0], new[1], new[2].replace("OUT", "X"), new[3])
            what = [name for name, x, y in zip(("status", "stdout", "stderr", "file"), ref, new)
                    if x != y]
            shown = " ".join(x for x in a if x != args.image and x != "--image")
            print(f"{'DIFFERS' if what else 'same   '} {engine} {shown or '(default)'}"
                  f"{': ' + ', '.join(what) if what else ''} ({len(ref[1])} bytes, status "
                  f"{ref[0]})")
            differ += bool(what)
    print(f"{len(table)} runs, {differ} differ" if not args.only else f"{differ} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
