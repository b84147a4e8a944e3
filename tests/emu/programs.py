"""What the scripts that run rtdprobe-sim and rtdprobe-emu share: their command line, the skip
when the target image is not built, the two commands, a run that dumps the pins, where two
outputs part, and the verdicts printed at the end."""
import argparse
import concurrent.futures
import os
import subprocess

from pins import read_vcd

SKIP = 77  # ctest's status for a test that could not run


def parser(sim=True):
    """An argument parser that takes --emu, --image and, unless `sim` is false, --sim."""
    p = argparse.ArgumentParser()
    p.add_argument("--emu", required=True)
    if sim:
        p.add_argument("--sim", required=True)
    p.add_argument("--image", required=True)
    return p


def no_image(args):
    """True, after saying so, when the target image is not built: the test then skips."""
    if os.path.exists(args.image):
        return False
    print("SKIP: no target image at %s (build it with the stm32f030 preset)" % args.image)
    return True


def engines(args):
    """(name, command) of the simulator and, when the image is built, of the emulator."""
    found = [("sim", [args.sim])]
    if os.path.exists(args.image):
        found.append(("emu", [args.emu, "--image", args.image]))
    else:
        print("no target image: the emulator is not checked")
    return found


def run_with_pins(command, options, vcd):
    """Runs one program on `options` with its pins dumped to the file `vcd`; returns the dump."""
    subprocess.run(command + options + ["--vcd", vcd], check=True, capture_output=True,
                   timeout=300)
    return read_vcd(vcd)


def difference(emu, sim):
    """'from byte N' where the two outputs first part, and forty bytes either side in each."""
    first = next((i for i, (p, q) in enumerate(zip(emu, sim)) if p != q), min(len(emu), len(sim)))
    return "from byte %d\n  emu: %r\n  sim: %r" % (
        first, emu[max(0, first - 40):first + 40], sim[max(0, first - 40):first + 40])


def verdicts(check, cases):
    """Runs check(case), which gives (ok, text), on every case at once and prints each text
    after its verdict; returns the exit status."""
    with concurrent.futures.ThreadPoolExecutor() as pool:
        results = list(pool.map(check, cases))
    for ok, text in results:
        print(("ok   " if ok else "FAIL ") + text)
    return 0 if all(ok for ok, _ in results) else 1


def failed(failures):
    """Prints each failure; returns the exit status."""
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0
