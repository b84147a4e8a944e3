#!/usr/bin/env python3
"""The console's command flag exists in the optimised image and is written there: the image's
symbol table lists it as one byte of RAM, and the image on the emulated board, typed 'r' and
then 'x' (ignored), ends with the flag at 'r'."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "emu"))
from programs import SKIP, failed, no_image, parser  # noqa: E402


def main():
    p = parser(sim=False)
    p.add_argument("--nm", required=True)
    args = p.parse_args()
    if not args.nm:
        print("SKIP: arm-none-eabi-nm not found (scripts/install-deps test installs it)")
        return SKIP
    if no_image(args):
        return SKIP
    failures = []
    symbols = subprocess.run([args.nm, "-S", "-C", args.image], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    rows = [line.split() for line in symbols if line.endswith(" adc_main_loop_flag")]
    if len(rows) != 1 or rows[0][2].lower() not in ("b", "d") or int(rows[0][1], 16) != 1:
        failures.append("nm does not list adc_main_loop_flag as one byte of data: %r" % rows)
    run = subprocess.run([args.emu, "--image", args.image, "--seconds", "3", "--input", "r@1",
                          "--input", "x@2", "--stats"], capture_output=True, text=True,
                         timeout=60)
    if "console command flag: 'r'" not in run.stderr:
        failures.append("after 'r' and 'x' the emulated image's flag is not 'r':\n" +
                        "\n".join(l for l in run.stderr.splitlines() if "command" in l))
    return failed(failures)


if __name__ == "__main__":
    sys.exit(main())
