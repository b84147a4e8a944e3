#!/usr/bin/env python3
"""Every register of the modelled blocks read at reset over the emulator's GDB server, against
its reset value in the reference manual; then what the simple behaviours of the registers the
firmware leaves alone do when a debugger writes them (as the core would): the GPIO lock
sequence, the flash key sequence, CSR's reset flags, a port's reset through AHBRSTR."""
import sys

from programs import SKIP, no_image, parser
from rsp_client import Emulator

RCC, FLASH, GPIOA, GPIOB = 0x40021000, 0x40022000, 0x48000000, 0x48000400
SYSCFG, EXTI, SPI1, USART1 = 0x40010000, 0x40010400, 0x40013000, 0x40013800
SYSTICK, NVIC, SCB = 0xE000E010, 0xE000E100, 0xE000ED00

# (block, base, clock enable written first as (register, bit) or None, [(name, offset, reset)])
BLOCKS = [
    ("RCC", RCC, None, [
        ("CR", 0x00, 0x00000083), ("CFGR", 0x04, 0), ("CIR", 0x08, 0), ("APB2RSTR", 0x0C, 0),
        ("APB1RSTR", 0x10, 0), ("AHBENR", 0x14, 0x00000014), ("APB2ENR", 0x18, 0),
        ("APB1ENR", 0x1C, 0), ("BDCR", 0x20, 0x00000018), ("CSR", 0x24, 0x0C000000),
        ("AHBRSTR", 0x28, 0), ("CFGR2", 0x2C, 0), ("CFGR3", 0x30, 0), ("CR2", 0x34, 0x00000080)]),
    ("FLASH", FLASH, None, [
        ("ACR", 0x00, 0x00000030), ("KEYR", 0x04, 0), ("OPTKEYR", 0x08, 0), ("SR", 0x0C, 0),
        ("CR", 0x10, 0x00000080), ("AR", 0x14, 0), ("OBR", 0x1C, 0xFFFF7700),
        ("WRPR", 0x20, 0xFFFFFFFF)]),
    ("GPIOA", GPIOA, (0x14, 1 << 17), [
        ("MODER", 0x00, 0x28000000), ("OTYPER", 0x04, 0), ("OSPEEDR", 0x08, 0x0C000000),
        ("PUPDR", 0x0C, 0x24000000), ("ODR", 0x14, 0), ("BSRR", 0x18, 0), ("LCKR", 0x1C, 0),
        ("AFRL", 0x20, 0), ("AFRH", 0x24, 0), ("BRR", 0x28, 0)]),
    ("GPIOB", GPIOB, (0x14, 1 << 18), [
        ("MODER", 0x00, 0), ("OTYPER", 0x04, 0), ("OSPEEDR", 0x08, 0), ("PUPDR", 0x0C, 0),
        ("ODR", 0x14, 0), ("BSRR", 0x18, 0), ("LCKR", 0x1C, 0), ("AFRL", 0x20, 0),
        ("AFRH", 0x24, 0), ("BRR", 0x28, 0)]),
    ("SYSCFG", SYSCFG, (0x18, 1 << 0), [
        ("CFGR1", 0x00, 0), ("EXTICR1", 0x08, 0), ("EXTICR2", 0x0C, 0), ("EXTICR3", 0x10, 0),
        ("EXTICR4", 0x14, 0), ("CFGR2", 0x18, 0)]),
    ("EXTI", EXTI, None, [
        ("IMR", 0x00, 0x0F940000), ("EMR", 0x04, 0), ("RTSR", 0x08, 0), ("FTSR", 0x0C, 0),
        ("SWIER", 0x10, 0), ("PR", 0x14, 0)]),
    ("SPI1", SPI1, (0x18, 1 << 12), [
        ("CR1", 0x00, 0), ("CR2", 0x04, 0x00000700), ("SR", 0x08, 0x00000002), ("DR", 0x0C, 0),
        ("CRCPR", 0x10, 0x00000007), ("RXCRCR", 0x14, 0), ("TXCRCR", 0x18, 0)]),
    ("USART1", USART1, (0x18, 1 << 14), [
        ("CR1", 0x00, 0), ("CR2", 0x04, 0), ("CR3", 0x08, 0), ("BRR", 0x0C, 0), ("GTPR", 0x10, 0),
        ("RTOR", 0x14, 0), ("RQR", 0x18, 0), ("ISR", 0x1C, 0x000000C0), ("ICR", 0x20, 0),
        ("RDR", 0x24, 0), ("TDR", 0x28, 0)]),
    ("SysTick", SYSTICK, None, [
        ("CTRL", 0x0, 0), ("LOAD", 0x4, 0), ("VAL", 0x8, 0), ("CALIB", 0xC, 0x00001770)]),
    ("NVIC", NVIC, None, [("ISER", 0x000, 0), ("ICER", 0x080, 0), ("ISPR", 0x100, 0),
                          ("ICPR", 0x180, 0)] +
     [("IPR%d" % i, 0x300 + 4 * i, 0) for i in range(8)]),
    ("SCB", SCB, None, [
        ("CPUID", 0x00, 0x410CC200), ("ICSR", 0x04, 0), ("AIRCR", 0x0C, 0xFA050000),
        ("SCR", 0x10, 0), ("CCR", 0x14, 0x00000208), ("SHPR2", 0x1C, 0), ("SHPR3", 0x20, 0)]),
]


def read(e, address):
    reply = e.ask("m%x,4" % address)
    if len(reply) != 8:
        return None
    return int.from_bytes(bytes.fromhex(reply), "little")


def write(e, address, value):
    return e.ask("M%x,4:%s" % (address, value.to_bytes(4, "little").hex()))


def at_reset(e, failures):
    for block, base, clock, registers in BLOCKS:
        if clock:
            offset, bit = clock
            write(e, RCC + offset, read(e, RCC + offset) | bit)
        for name, offset, want in registers:
            got = read(e, base + offset)
            if got != want:
                failures.append("%s %s at 0x%08x reads %s, reset value 0x%08x" % (
                    block, name, base + offset, "nothing" if got is None else "0x%08x" % got,
                    want))


# (what, [(address, value) written in turn], address read, value it shows)
BEHAVIOURS = [
    ("GPIOB LCKR's sequence locks pin 1", [(GPIOB + 0x1C, 0x10002), (GPIOB + 0x1C, 0x00002),
                                           (GPIOB + 0x1C, 0x10002)], GPIOB + 0x1C, 0x10002),
    ("a locked pin keeps its mode, the others take theirs",
     [(GPIOB + 0x1C, 0x10002), (GPIOB + 0x1C, 0x00002), (GPIOB + 0x1C, 0x10002),
      (GPIOB + 0x00, 0x55555555)], GPIOB + 0x00, 0x55555551),
    ("a broken sequence leaves LCKK clear", [(GPIOB + 0x1C, 0x10002), (GPIOB + 0x1C, 0x00004),
                                             (GPIOB + 0x1C, 0x10004)], GPIOB + 0x1C, 0x00004),
    ("AHBRSTR resets GPIOA's registers", [(GPIOA + 0x00, 0x28000055), (RCC + 0x28, 1 << 17),
                                          (RCC + 0x28, 0)], GPIOA + 0x00, 0x28000000),
    ("what GPIOA takes while held in reset is lost as it leaves",
     [(RCC + 0x28, 1 << 17), (GPIOA + 0x00, 0x28000055), (RCC + 0x28, 0)], GPIOA + 0x00,
     0x28000000),
    ("FLASH KEYR's two keys unlock CR", [(FLASH + 0x04, 0x45670123), (FLASH + 0x04, 0xCDEF89AB)],
     FLASH + 0x10, 0),
    ("a locked FLASH CR keeps its bits", [(FLASH + 0x10, 0x1400)], FLASH + 0x10, 0x80),
    ("OPTKEYR's keys set OPTWRE once CR is unlocked",
     [(FLASH + 0x04, 0x45670123), (FLASH + 0x04, 0xCDEF89AB), (FLASH + 0x08, 0x45670123),
      (FLASH + 0x08, 0xCDEF89AB)], FLASH + 0x10, 0x200),
    ("CSR's RMVF clears the reset flags", [(RCC + 0x24, 1 << 24)], RCC + 0x24, 0),
    ("CSR's LSIRDY follows LSION", [(RCC + 0x24, 1)], RCC + 0x24, 0x0C000003),
    ("SYSCFG CFGR2's locks are set only", [(SYSCFG + 0x18, 3), (SYSCFG + 0x18, 0)],
     SYSCFG + 0x18, 3),
    ("BDCR stays write-protected", [(RCC + 0x20, 0x8101)], RCC + 0x20, 0x18),
    ("SysTick CALIB is read-only", [(SYSTICK + 0xC, 0)], SYSTICK + 0xC, 0x1770),
]


def behaviours(emu, image, failures):
    for what, writes, address, want in BEHAVIOURS:
        e = Emulator(emu, image, ["--seconds", "1"])
        try:
            e.ask("?")
            for offset, bit in [(0x14, 3 << 17), (0x18, 1)]:  # GPIOA, GPIOB, SYSCFG clocked
                write(e, RCC + offset, read(e, RCC + offset) | bit)
            for a, v in writes:
                write(e, a, v)
            got = read(e, address)
            ok = got == want
            print("%s %s: 0x%08x reads %s" % ("ok  " if ok else "FAIL", what, address,
                                               "nothing" if got is None else "0x%08x" % got))
            if not ok:
                failures.append("%s: wanted 0x%08x" % (what, want))
        finally:
            e.send("k")
            e.finish()


def main():
    args = parser(sim=False).parse_args()
    if no_image(args):
        return SKIP
    failures = []
    e = Emulator(args.emu, args.image, ["--seconds", "1"])
    try:
        e.ask("?")
        at_reset(e, failures)
    finally:
        e.send("k")
        e.finish()
    print("%d registers of %d blocks read at reset" % (sum(len(b[3]) for b in BLOCKS),
                                                       len(BLOCKS)))
    behaviours(args.emu, args.image, failures)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
