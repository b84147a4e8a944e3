#!/usr/bin/env python3
"""How rtdprobe-emu stops on what the chip would not survive, and that it takes exceptions
correctly: small images assembled here, each a row of the table below."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

VECTORS = """
    .syntax unified
    .cpu cortex-m0
    .thumb
    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word 0, hard_fault
    .rept 11
    .word 0
    .endr
    .word systick
    .word Default_Handler   @ IRQ 0
    .word 0                 @ IRQ 1: reserved
    .rept 30
    .word Default_Handler
    .endr
    .text
    .thumb_func
    .global Default_Handler
Default_Handler:
    b Default_Handler
    .thumb_func
hard_fault:
    b hard_fault
"""

DEFAULT_SYSTICK = """
    .thumb_func
systick:
    bx lr
"""

# Main keeps values in stacked (r0-r3, r12) and unstacked registers across SysTick
# interrupts, on a stack pointer that needs the frame realigned; the handler clobbers the
# stacked ones. After five ticks main reads an unmapped address if all survived.
TICKS = """
    .thumb_func
reset:
    ldr r0, =0x20000ffc
    mov sp, r0
    mov r5, sp
    ldr r0, =0xE000E010
    ldr r1, =7999
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    ldr r2, =0x20000800
    movs r3, #0
    str r3, [r2]
    movs r0, #11
    movs r1, #22
    movs r4, #44
    movs r6, #66
    mov r12, r6
wait:
    wfi
    ldr r3, [r2]
    cmp r3, #5
    blt wait
    cmp r0, #11
    bne bad
    cmp r1, #22
    bne bad
    cmp r4, #44
    bne bad
    mov r6, r12
    cmp r6, #66
    bne bad
    mov r6, sp
    cmp r6, r5
    bne bad
    ldr r0, =0x50000000
fault:
    ldr r1, [r0]
bad:
    udf #1
    .thumb_func
systick:
    ldr r0, =0x20000800
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    movs r2, #99
    movs r3, #98
    mov r12, r3
    bx lr
"""


def reading(address, op="ldr r1, [r0]", setup=""):
    return """
    .thumb_func
reset:
    ldr r0, =%s
    movs r1, #0
    %s
fault:
    %s
    b .
""" % (address, setup, op)


def pend(irq):
    return """
    .thumb_func
reset:
    ldr r0, =0xE000E100
    movs r1, #1
    lsls r1, r1, #%d
    str r1, [r0]
    ldr r0, =0xE000E200
    str r1, [r0]
    b .
""" % irq


# name, program, options, exit status, message ({fault} is the address of label 'fault')
CASES = [
    ("read where nothing is mapped", reading("0x40000000"), [], 3,
     "read of 4 bytes at 0x40000000, pc {fault}"),
    ("read where the emulator maps nothing once running", reading("0x60000000"), [], 3,
     "read of 4 bytes at 0x60000000, pc {fault}"),
    ("register no model covers", reading("0x40021038"), [], 3,
     "read of 4 bytes at 0x40021038 (no register modelled there), pc {fault}"),
    ("reset of a block whose reset is not modelled", reading("0x4002100c", "str r1, [r0]",
                                                             "ldr r1, =0x1000"), [], 3,
     "unmodelled behaviour: write of 4 bytes at 0x4002100c (RCC APB2RSTR: the reset of SPI1 is "
     "not modelled), pc {fault}"),
    ("a wrong flash key", reading("0x40022004", "str r1, [r0]", "ldr r1, =0x45670124"), [], 3,
     "(FLASH KEYR: a wrong key sequence, which locks the flash interface until reset with a bus "
     "error), pc {fault}"),
    ("programming the flash once unlocked", reading("0x40022010", "str r1, [r0]", """
    ldr r2, =0x40022004
    ldr r3, =0x45670123
    str r3, [r2]
    ldr r3, =0xCDEF89AB
    str r3, [r2]
    movs r1, #1"""), [], 3,
     "(FLASH CR: programming and erasing the flash are not modelled), pc {fault}"),
    ("write to flash", reading("0x08000000", "str r1, [r0]"), [], 3,
     "write of 4 bytes at 0x08000000, pc {fault}"),
    ("halfword write to a word register", reading("0x40021000", "strh r1, [r0]"), [], 3,
     "write of 2 bytes at 0x40021000 (no register modelled there), pc {fault}"),
    ("stack below RAM", reading("0x20000000", "push {r1}", "mov sp, r0"), [], 3,
     "write of 4 bytes at 0x1ffffffc, pc {fault}"),
    ("undefined instruction", reading("0", "udf #0"), [], 4,
     "HardFault (exception 3): undefined instruction at pc {fault}"),
    ("unaligned load", reading("0x20000001"), [], 4, "HardFault (exception 3)"),
    ("interrupt bound to Default_Handler", pend(0), [], 5,
     "exception 16 (IRQ 0) entered Default_Handler"),
    ("interrupt with no vector", pend(1), [], 4,
     "HardFault (exception 3): vector of exception 17 is 0x00000000"),
    ("sleep with nothing to wake the core", reading("0", "wfi"), ["--cycles", "1"], 7,
     "no event will ever wake it"),
    ("SysTick taken and returned, registers intact", TICKS, [], 3,
     "read of 4 bytes at 0x50000000, pc {fault}"),
]


# Files the loader refuses (exit 6): name, how to make the file from a good image, message.
def _cut(n):
    return lambda image: image[:n]


def _machine(number):
    return lambda image: image[:18] + bytes([number, 0]) + image[20:]


LOAD_CASES = [
    ("text file", lambda image: b"hello\n", "not an ELF file"),
    ("empty file", _cut(0), "not an ELF file"),
    ("64-bit ELF", lambda image: image[:4] + b"\x02" + image[5:], "not a 32-bit little-endian"),
    ("not for ARM", _machine(3), "not an ARM executable"),
    ("cut inside a load segment", _cut(200), "truncated ELF file"),
    ("cut inside the section headers", lambda image: image[:-20], "truncated ELF file"),
]


def build(tmp, name, program, cc):
    src = os.path.join(tmp, name + ".s")
    ld = os.path.join(tmp, "image.ld")
    elf = os.path.join(tmp, name + ".elf")
    with open(ld, "w") as f:
        f.write("SECTIONS { . = 0x08000000; .vectors : { KEEP(*(.vectors)) } "
                ".text : { *(.text*) } }\n")
    with open(src, "w") as f:
        f.write(VECTORS + (program if "systick:" in program else program + DEFAULT_SYSTICK))
    subprocess.run([cc, "-mcpu=cortex-m0", "-mthumb", "-nostdlib", "-T", ld, src, "-o", elf],
                   check=True)
    return elf


def symbol(elf, nm, name):
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^([0-9a-f]{8}) \w %s$" % name, out, re.M)
    return "0x" + m.group(1) if m else "?"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--emu", required=True)
    p.add_argument("--cc", default="arm-none-eabi-gcc")
    args = p.parse_args()
    cc = shutil.which(args.cc)
    if not cc:
        print("SKIP: no %s to assemble the test images" % args.cc)
        return SKIP
    nm = cc[: -len("gcc")] + "nm"
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, program, options, status, message) in enumerate(CASES):
            elf = build(tmp, "case%d" % i, program, cc)
            want = message.replace("{fault}", symbol(elf, nm, "fault"))
            r = subprocess.run([args.emu, "--image", elf, "--seconds", "1"]
                               if not options else [args.emu, "--image", elf] + options,
                               capture_output=True, text=True, timeout=60)
            ok = r.returncode == status and want in r.stderr
            failed += not ok
            print("%s %s: status %d, %s" % ("ok  " if ok else "FAIL", name, r.returncode,
                                            r.stderr.strip() or "(no message)"))
            if not ok:
                print("     wanted status %d and '%s'" % (status, want))
        with open(build(tmp, "load", TICKS, cc), "rb") as f:
            image = f.read()
        for i, (name, make, want) in enumerate(LOAD_CASES):
            path = os.path.join(tmp, "load%d.elf" % i)
            with open(path, "wb") as f:
                f.write(make(image))
            r = subprocess.run([args.emu, "--image", path, "--seconds", "1"],
                               capture_output=True, text=True, timeout=60)
            ok = r.returncode == 6 and want in r.stderr and not r.stdout
            failed += not ok
            print("%s image %s: status %d, %s" % ("ok  " if ok else "FAIL", name, r.returncode,
                                                  r.stderr.strip() or "(no message)"))
            if not ok:
                print("     wanted status 6 and '%s'" % want)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
