#!/usr/bin/env python3
"""The image by other names: the build's rtdprobe.hex and rtdprobe.bin run as its ELF file does
(the same serial bytes, the same halt in an endless loop), saying what is off without symbols;
a cut HEX file and a file of another kind are refused with status 6, naming why."""
import os
import subprocess
import sys
import tempfile

from programs import SKIP, no_image, parser


def run(emu, image, options):
    r = subprocess.run([emu, "--image", image] + options, capture_output=True, timeout=120)
    return r.stdout, r.stderr.decode(errors="replace"), r.returncode


def main():
    args = parser(sim=False).parse_args()
    if no_image(args):
        return SKIP
    stem = os.path.splitext(args.image)[0]
    failures = []
    for options in (["--cycles", "1"], ["--cycles", "1", "--fault", "pll-no-lock"]):
        elf = run(args.emu, args.image, options)
        for suffix, said in ((".hex", "an Intel HEX image without symbols"),
                             (".bin", "a raw binary without symbols, loaded at the flash base")):
            out, err, status = run(args.emu, stem + suffix, options)
            if (out, status) != elf[::2]:
                failures.append("%s %s: %d bytes, status %d; the ELF file %d bytes, status %d"
                                % (suffix, " ".join(options), len(out), status, len(elf[0]),
                                   elf[2]))
            if said not in err or "off without them" not in err:
                failures.append("%s: not said what it is and what is off: %r" % (suffix, err))
    with tempfile.TemporaryDirectory() as work:
        cut = os.path.join(work, "cut.hex")
        with open(stem + ".hex") as f, open(cut, "w") as g:
            lines = f.readlines()
            g.writelines(lines[:len(lines) // 2])
        other = os.path.join(work, "notes.txt")
        with open(other, "w") as g:
            g.write("not an image\n")
        for path, reason in ((cut, "no end record"), (other, "not an ELF file")):
            out, err, status = run(args.emu, path, ["--cycles", "1"])
            if status != 6 or reason not in err or out:
                failures.append("%s: status %d, %r" % (os.path.basename(path), status, err))
    for f in failures:
        print("FAIL", f)
    if not failures:
        print("ok   .hex and .bin run as the ELF file does; a cut or foreign file is refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
