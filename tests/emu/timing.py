#!/usr/bin/env python3
"""The emulated core's cycles against the Cortex-M0's timing table: small images assembled here,
each running one class of instruction between the labels `begin` and `end`. The debugger halts
the core at both, and the difference of the cycle counts `monitor time` gives is the run's."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from programs import SKIP, verdicts
from rsp_client import Emulator

HEAD = """
    .syntax unified
    .cpu cortex-m0
    .thumb
    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .rept 9
    .word fault
    .endr
    .word svcall            @ exception 11
    .rept 36
    .word fault
    .endr
    .text
    .thumb_func
fault:
    b fault
    .thumb_func
svcall:
    bx lr
    .thumb_func
callee:
    bx lr
    .thumb_func
callee_popping:
    push {lr}
    pop {pc}
    .thumb_func
reset:
    sub sp, #16
    ldr r0, =0x20000400
    movs r1, #2
    movs r2, #4
%s
    .balign 4
begin:
%s
end:
    b end
    .ltorg
"""

# One flash wait state with the prefetch buffer on, as the firmware sets it for 48 MHz (the rule
# asks for it only above 24 MHz; the core still meets it at 8 MHz).
ONE_WAIT_STATE = """
    ldr r3, =0x40022000
    movs r4, #0x11
    str r4, [r3]
"""

# name, set-up, code, cycles by the table with no wait state (and where given, with one)
CASES = [
    ("data processing, the one-cycle multiplier included", "",
     "movs r3, #1\n adds r3, #2\n lsls r3, r3, #1\n muls r3, r1, r3\n mov r4, r3\n"
     "add r5, sp, #4\n sxth r4, r4\n rev r4, r4\n cmp r4, r3", 9),
    ("loads and stores, register, immediate and SP-relative", "",
     "ldr r3, [r0]\n str r3, [r0, #4]\n ldrb r4, [r0, r1]\n strh r4, [r0, #2]\n ldr r4, [sp]\n"
     "ldrsh r4, [r0, r1]", 12),
    ("a load from the literal pool", "", "ldr r3, =0x12345678", 2),
    ("a load from the literal pool, one wait state", ONE_WAIT_STATE, "ldr r3, =0x12345678", 3),
    ("PUSH and POP without the program counter: 1 + N", "",
     "push {r4-r7, lr}\n pop {r4-r7}\n add sp, #4", 6 + 5 + 1),
    ("STM and LDM: 1 + N", "", "stmia r0!, {r1-r3}\n subs r0, #12\n ldmia r0!, {r1-r3}",
     4 + 1 + 4),
    ("a conditional branch not taken", "", "cmp r1, r2\n beq fault", 1 + 1),
    ("a conditional branch taken", "", "cmp r1, r1\n beq 1f\n nop\n1:", 1 + 3),
    ("a conditional branch taken, one wait state", ONE_WAIT_STATE, "cmp r1, r1\n beq 1f\n nop\n1:",
     1 + 3 + 1),
    ("a backward conditional branch taken twice", "",
     "movs r3, #3\n1:\n subs r3, #1\n bne 1b", 1 + (1 + 3) * 2 + 1 + 1),
    ("B", "", "b 1f\n nop\n1:", 3),
    ("BL to a function that returns with BX", "", "bl callee", 4 + 3),
    ("BL to a function that returns with POP {pc}: 4 + N", "", "bl callee_popping",
     4 + 2 + 4 + 0),
    ("BL and BX, one wait state", ONE_WAIT_STATE, "bl callee", 4 + 1 + 3 + 1),
    ("a write to the program counter", "", "ldr r3, =1f\n mov pc, r3\n nop\n1:", 2 + 3),
    ("BLX", "", "ldr r3, =callee\n blx r3", 2 + 3 + 3),
    ("MRS and MSR", "", "mrs r3, primask\n msr primask, r3", 3 + 4),
    ("the barriers", "", "dsb\n dmb\n isb", 12),
    ("SVC: exception entry and return around the handler's BX", "", "svc #0",
     1 + 16 + 3 + 16),
    ("SVC, one wait state: the vector read and the refills", ONE_WAIT_STATE, "svc #0",
     1 + 16 + 2 + 3 + 1 + 16),
]


def cycles(e):
    return int(re.search(r"(\d+) cycles", e.monitor("time")).group(1))


def measure(emu, elf, nm):
    syms = dict((m.group(2), int(m.group(1), 16)) for m in re.finditer(
        r"^([0-9a-f]{8}) \w (\w+)$",
        subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout, re.M))
    e = Emulator(emu, elf, ["--seconds", "1"])
    try:
        for label in ("begin", "end"):
            assert e.ask("Z0,%x,2" % syms[label]) == "OK"
        e.ask("?")
        assert e.ask("c") == "T05"
        first = cycles(e)
        assert e.ask("c") == "T05"
        return cycles(e) - first
    finally:
        e.send("k")
        e.finish()


def main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--emu", required=True)
    p.add_argument("--cc", default="arm-none-eabi-gcc")
    args = p.parse_args()
    cc = shutil.which(args.cc)
    if not cc:
        print("SKIP: no %s to assemble the test images" % args.cc)
        return SKIP
    nm = cc[: -len("gcc")] + "nm"
    with tempfile.TemporaryDirectory() as tmp:
        ld = os.path.join(tmp, "image.ld")
        with open(ld, "w") as f:
            f.write("SECTIONS { . = 0x08000000; .vectors : { KEEP(*(.vectors)) } "
                    ".text : { *(.text*) } }\n")

        def check(case):
            i, (name, setup, code, want) = case
            src, elf = os.path.join(tmp, "t%d.s" % i), os.path.join(tmp, "t%d.elf" % i)
            with open(src, "w") as f:
                f.write(HEAD % (setup, "\n".join("    " + l.strip() for l in code.split("\n"))))
            subprocess.run([cc, "-mcpu=cortex-m0", "-mthumb", "-nostdlib", "-T", ld, src, "-o",
                            elf], check=True)
            got = measure(args.emu, elf, nm)
            return got == want, "%s: %d cycles%s" % (
                name, got, "" if got == want else " (the table gives %d)" % want)

        return verdicts(check, list(enumerate(CASES)))


if __name__ == "__main__":
    sys.exit(main())
