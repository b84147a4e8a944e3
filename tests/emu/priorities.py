#!/usr/bin/env python3
"""The interrupt priorities that the static stack report assumes (its PRIORITIES) against what
the running image has written to the NVIC and the SCB, read over the emulator's GDB server once
start-up is over: a priority changed in the firmware and not in the stack's model fails here."""
import importlib.util
import sys
import time

from programs import SKIP, no_image, parser
from rsp_client import Emulator

NVIC_IPR, SCB_SHPR2 = 0xE000E400, 0xE000ED1C
# Exception line of each handler as the vector table places it (processor exceptions
# negative): a fact of the Cortex-M0 and the STM32F030's vector table.
LINES = {"SVC_Handler": -5, "PendSV_Handler": -2, "SysTick_Handler": -1,
         "EXTI0_1_IRQHandler": 5, "USART1_IRQHandler": 27}


def field_address(line):
    """Address of the priority byte of `line` (NVIC_IPRn for a device line, SHPR2/3 for SVC,
    PendSV and SysTick)."""
    if line >= 0:
        return NVIC_IPR + line
    exception = 16 + line
    return SCB_SHPR2 + (exception - 8)  # SHPR2 holds exceptions 8 to 11, SHPR3 12 to 15


def main():
    p = parser(sim=False)
    p.add_argument("--stack-report", required=True, help="platform/stm32f030/stack_report.py")
    args = p.parse_args()
    if no_image(args):
        return SKIP
    found = importlib.util.spec_from_file_location("stack_report", args.stack_report)
    model = importlib.util.module_from_spec(found)
    found.loader.exec_module(model)
    e = Emulator(args.emu, args.image, ["--seconds", "1000"])
    failures = []
    try:
        e.ask("?")
        e.send("c")
        time.sleep(0.3)  # start-up is a few milliseconds of board time
        e.interrupt()
        e.packet()
        for handler, line in LINES.items():
            word = field_address(line) & ~3
            value = int.from_bytes(bytes.fromhex(e.ask("m%x,4" % word)), "little")
            level = (value >> (8 * (field_address(line) & 3) + 6)) & 3  # two priority bits
            want = model.PRIORITIES.get(handler, 0)
            ok = level == want
            print("%s %s: priority %d, the stack report takes %d" % (
                "ok  " if ok else "FAIL", handler, level, want))
            if not ok:
                failures.append(handler)
    finally:
        e.send("k")
        e.finish()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
