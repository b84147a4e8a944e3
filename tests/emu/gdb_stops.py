#!/usr/bin/env python3
"""The GDB server's stops and commands on the real image, driven packet by packet: Ctrl-C, a
step that takes an interrupt, the comparator limits, registers read through the bus, a fault,
`monitor reset` and kill. Each case starts its own emulator."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from programs import SKIP, no_image, parser  # noqa: E402
from rsp_client import Emulator  # noqa: E402

OPTIONS = ["--cycles", "2"]
PC, XPSR = 15, 16


def symbol(nm, image, name):
    out = subprocess.run([nm, "-C", image], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and (parts[2] == name or parts[2].startswith(name + "(")):
            return int(parts[0], 16)
    raise KeyError(name)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def ctrl_c_and_a_step_into_the_waking_handler(e, plain, sym):
    e.send("c")
    e.interrupt()  # at once: the run is far from its end
    check(e.packet() == "T02", "Ctrl-C stops with SIGINT")
    pc = e.register(PC)
    # The core sleeps nearly all the time: halted in WFI, a step sleeps to the next interrupt
    # and halts at its handler's first instruction.
    for _ in range(20):
        if e.ask("m%x,2" % pc) == "30bf":
            break
        e.send("c")
        time.sleep(0.001)
        e.interrupt()
        e.packet()
        pc = e.register(PC)
    check(e.ask("m%x,2" % pc) == "30bf", "halted in WFI (pc %x)" % pc)
    check(e.register(XPSR) & 0x3F == 0, "in thread mode")
    check(e.ask("s") == "T05", "the step stops with SIGTRAP")
    ipsr = e.register(XPSR) & 0x3F
    check(ipsr >= 15, "the step halts in a handler (IPSR %d)" % ipsr)
    handler = int.from_bytes(bytes.fromhex(e.ask("m%x,4" % (4 * ipsr))), "little") & ~1
    check(e.register(PC) == handler, "at the first instruction of exception %d's handler" % ipsr)
    e.send("c")
    check(e.packet() == "W00", "the run ends")
    out, err, status = e.finish()
    check(status == 0 and out == plain, "same bytes as without a debugger (status %d)" % status)


def comparators_and_registers(e, plain, sym):
    bps = [sym["adc_calculate_temp"] + 2 * i for i in range(5)]
    replies = [e.ask("Z1,%x,2" % a) for a in bps]
    check(replies == ["OK"] * 4 + ["E01"], "four hardware breakpoints: %s" % replies)
    for a in bps[1:4]:
        check(e.ask("z1,%x,2" % a) == "OK", "removed")
    check(e.ask("Z2,8000000,4") == "E01", "no watchpoint on flash")
    ram = sym["stav"] & ~3
    check([e.ask("Z2,%x,4" % ram), e.ask("Z3,%x,4" % (ram + 4)), e.ask("Z4,%x,4" % (ram + 8))]
          == ["OK", "OK", "E01"], "two watchpoints")
    check(e.ask("z2,%x,4" % ram) == "OK" and e.ask("z3,%x,4" % (ram + 4)) == "OK", "removed")
    check(e.ask("c") == "T05", "the hardware breakpoint hits")
    check(e.register(PC) == bps[0], "at the breakpoint")
    # USART1 CR1 as the firmware set it, read through the bus; reading every register of SPI1 and
    # USART1 (their data registers too) again and again changes nothing the line carries.
    cr1 = int.from_bytes(bytes.fromhex(e.ask("m40013800,4")), "little")
    check(cr1 == 0x2D, "USART1 CR1 reads 0x%x" % cr1)
    for _ in range(5):
        check(not e.ask("m40013000,10").startswith("E"), "SPI1 readable")
        check(not e.ask("m40013800,2c").startswith("E"), "USART1 readable")
    check(e.ask("z1,%x,2" % bps[0]) == "OK", "removed")
    e.send("c")
    check(e.packet() == "W00", "the run ends")
    out, err, status = e.finish()
    check(status == 0 and out == plain, "same bytes as without a debugger (status %d)" % status)


def fault_stop(e, plain, sym):
    check(e.ask("Pf=01000060") == "OK", "pc written")
    e.send("c")
    check(e.packet() == "T0b", "a fetch no model covers stops with SIGSEGV")
    check("unmapped access: instruction fetch" in e.console, "named: %r" % e.console)
    e.send("c")
    check(e.packet() == "W03", "continued, the run ends with status 3")
    out, err, status = e.finish()
    check(status == 3, "exit status %d" % status)


def fault_named_by_function(e, plain, sym):
    check(e.ask("Z0,%x,2" % sym["adc_calculate_temp"]) == "OK", "breakpoint")
    check(e.ask("c") == "T05", "at the PT100 channel")
    check(e.ask("Pd=00000040") == "OK", "sp written: below it nothing is mapped")
    check(e.ask("z0,%x,2" % sym["adc_calculate_temp"]) == "OK", "removed")
    e.send("c")
    check(e.packet() == "T0b", "the push there stops with SIGSEGV")
    check("unmapped access: write" in e.console and "core halted in " in e.console,
          "named with its function: %r" % e.console)
    e.send("k")
    e.finish()


def reset_and_kill(e, plain, sym):
    reset_pc = e.register(PC)
    check(e.ask("Z0,%x,2" % sym["adc_calculate_temp"]) == "OK", "breakpoint")
    check(e.ask("c") == "T05", "at the PT100 channel")
    t1 = e.monitor("time")
    check(t1.startswith("board time 0."), "board time: %r" % t1)
    check("resetting" in e.monitor("reset"), "reset")
    check(e.register(PC) == reset_pc, "held at the reset vector again")
    check(e.monitor("time").startswith("board time 0.000000000 s"), "board time from 0")
    check(e.ask("c") == "T05", "the breakpoint survives the board's restart")
    e.send("k")
    out, err, status = e.finish()
    check(status == 0, "kill ends the run (status %d)" % status)
    check(out.count(b"POWER ON") == 2, "the board powered on twice: %r" % out[:200])


CASES = [ctrl_c_and_a_step_into_the_waking_handler, fault_stop, fault_named_by_function,
         comparators_and_registers, reset_and_kill]


def main():
    p = parser(sim=False)
    p.add_argument("--nm", default="arm-none-eabi-nm")
    args = p.parse_args()
    if no_image(args):
        return SKIP
    sym = {n: symbol(args.nm, args.image, n) for n in ("adc_calculate_temp", "stav")}
    plain = subprocess.run([args.emu, "--image", args.image] + OPTIONS, capture_output=True,
                           timeout=120, check=True).stdout
    failed = 0
    for case in CASES:
        e = Emulator(args.emu, args.image, OPTIONS)
        try:
            check(e.ask("?") == "T05", "held at reset")
            case(e, plain, sym)
            print("ok   %s" % case.__name__.replace("_", " "))
        except (AssertionError, EOFError, OSError, ValueError, subprocess.TimeoutExpired) as x:
            failed += 1
            print("FAIL %s: %s" % (case.__name__.replace("_", " "), x))
            e.proc.kill()
            _, err = e.proc.communicate()
            print("     stderr: %s" % err.decode(errors="replace").strip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
