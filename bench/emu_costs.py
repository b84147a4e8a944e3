#!/usr/bin/env python3
"""What one event costs the emulator in wall time, measured on small images assembled here and
run for a fixed board time: an exception taken from WFI and returned (SysTick with an empty
handler), a store to RAM, a load from RAM, a polled register read, and a block (the hook that
counts instructions and cycles). Each figure is the difference to an image that does the same
without the event, a loop iteration against one, divided by the events in it.

    bench/emu_costs.py [--emu build/host/tools/emu/rtdprobe-emu] [--cc arm-none-eabi-gcc]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

HEAD = """
    .syntax unified
    .cpu cortex-m0
    .thumb
    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .rept 13
    .word fault
    .endr
    .word systick
    .text
    .thumb_func
fault:
    b fault
    .thumb_func
systick:
    bx lr
    .thumb_func
reset:
    ldr r0, =0x20000100
    ldr r2, =0x40021000
    movs r3, #0
"""

# The core clock after reset is 8 MHz, a cycle 125 ns, with no flash wait state.
LOOP = """
loop:
    {body}
    b loop
"""

TICKS = """
    ldr r0, =0xE000E010
    ldr r1, ={reload}
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
sleep:
    wfi
    b sleep
"""

# name, program, core cycles a loop iteration (eight instructions and the branch back, 3),
# and the baseline whose iteration differs by eight of the events (or None)
CASES = [
    ("alu", LOOP.format(body="adds r3, #1\n" * 8), 8 + 3, None),
    ("store to RAM", LOOP.format(body="str r1, [r0]\n" * 8), 16 + 3, "alu"),
    ("load from RAM", LOOP.format(body="ldr r1, [r0]\n" * 8), 16 + 3, "alu"),
    ("polled register read (RCC CR)", LOOP.format(body="ldr r1, [r2]\n" * 8), 16 + 3, "alu"),
    ("block (one branch a block)", LOOP.format(body="b 1f\n1:\n" * 8), 24 + 3, "alu"),
]
SECONDS = 1.0
EVENTS = 8  # a loop iteration


def build(tmp, name, program, cc):
    src, elf = os.path.join(tmp, name + ".s"), os.path.join(tmp, name + ".elf")
    ld = os.path.join(tmp, "image.ld")
    with open(ld, "w") as f:
        f.write("SECTIONS { . = 0x08000000; .vectors : { KEEP(*(.vectors)) } "
                ".text : { *(.text*) } }\n")
    with open(src, "w") as f:
        f.write(HEAD + program)
    subprocess.run([cc, "-mcpu=cortex-m0", "-mthumb", "-nostdlib", "-T", ld, src, "-o", elf],
                   check=True)
    return elf


def wall(emu, elf, seconds, runs=5):
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([emu, "--image", elf, "--seconds", str(seconds)], check=True,
                       stdout=subprocess.DEVNULL)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--emu", default=os.path.join(HERE, "..", "build/host/tools/emu/rtdprobe-emu"))
    p.add_argument("--cc", default="arm-none-eabi-gcc")
    args = p.parse_args()
    if not shutil.which(args.cc):
        print("no %s to assemble the images" % args.cc)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        startup = wall(args.emu, build(tmp, "idle", "b .\n", args.cc), 1e-3)
        print("start-up and a run of 1 ms: %.1f ms" % (startup * 1e3))
        # Wall time of one loop iteration, the start-up taken off.
        per_iteration = {}
        for name, program, cycles, base in CASES:
            t = wall(args.emu, build(tmp, name.split()[0], program, args.cc), SECONDS)
            iterations = SECONDS * 8e6 / cycles
            per_iteration[name] = (t - startup) / iterations
            if base:
                per = (per_iteration[name] - per_iteration[base]) / EVENTS
                print("%-34s %6.1f ns each (%.1f M in %.0f board s)"
                      % (name, per * 1e9, iterations * EVENTS / 1e6, SECONDS))
            else:
                print("%-34s %6.1f ns an instruction" % (name, per_iteration[name] /
                                                        (EVENTS + 1) * 1e9))
        for hz in (1000, 10000):
            seconds = 20.0 if hz == 1000 else 2.0
            t = wall(args.emu, build(tmp, "ticks%d" % hz, TICKS.format(reload=8000000 // hz - 1),
                                     args.cc), seconds)
            print("exception from WFI, %5d Hz ticks   %6.2f us each (%d in %.0f board s)"
                  % (hz, (t - startup) / (hz * seconds) * 1e6, hz * seconds, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
