#!/usr/bin/env python3
"""A debugging session on the emulated board with Debian's gdb-multiarch, as a developer runs it.

gdb attaches to `rtdprobe-emu --gdb PORT`, breaks in the PT100 channel, reads the backtrace and
the measurement mode, watches a console-queue counter, single-steps, asks for board time and
continues to the end. The serial bytes of that run must equal those of a run with no debugger:
a halted core halts the board.
"""
import os
import re
import socket
import subprocess
import sys

from programs import SKIP, no_image, parser

OPTIONS = ["--cycles", "1"]

SCRIPT = """
set pagination off
set confirm off
target remote localhost:{port}
break adc_calculate_temp
continue
backtrace
print stav
delete
watch uart_tx_tail
continue
delete
stepi
stepi
info registers pc xpsr primask
monitor time
continue
"""

# What gdb must print, in this order.
EXPECTED = [
    ("attached, held at the reset vector", r"Reset_Handler \(\)"),
    ("stops in the PT100 channel", r"Breakpoint 1, (0x[0-9a-f]+ in )?adc_calculate_temp"),
    ("the data-ready handler in the backtrace", r"#\d+ .*EXTI0_1_IRQHandler"),
    ("the exception frame below it", r"<signal handler called>"),
    ("stav in the PT100 mode", r"\$1 = 1 '\\001'"),
    ("the watchpoint hits", r"Hardware watchpoint 2: uart_tx_tail\s+Old value = \d+\s+"
                            r"New value = \d+"),
    ("registers after the steps", r"pc\s+0x[0-9a-f]+"),
    ("primask by name", r"primask\s+0x[01]"),
    ("board time", r"board time \d+\.\d+ s"),
    ("the run ends", r"\[Inferior 1 \(Remote target\) exited normally\]"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = parser(sim=False)
    p.add_argument("--gdb", default="gdb-multiarch")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    if no_image(args):
        return SKIP

    plain = subprocess.run([args.emu, "--image", args.image] + OPTIONS, capture_output=True,
                           timeout=120)
    if plain.returncode != 0 or not plain.stdout:
        print("FAIL: the run without a debugger: status %d\n%s"
              % (plain.returncode, plain.stderr.decode(errors="replace")))
        return 1

    port = free_port()
    emu = subprocess.Popen([args.emu, "--image", args.image, "--gdb", str(port)] + OPTIONS,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The server says where it listens once the port is bound; gdb connects after that.
    waiting = emu.stderr.readline().decode(errors="replace")
    if "localhost:%d" % port not in waiting:
        emu.kill()
        print("FAIL: rtdprobe-emu did not listen: %r" % waiting)
        return 1
    script = os.path.join(args.work, "gdb_session.gdb")
    with open(script, "w") as f:
        f.write(SCRIPT.format(port=port))
    try:
        g = subprocess.run([args.gdb, "-nx", "-batch", "-x", script, args.image],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=120)
        out, err = emu.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        emu.kill()
        print("FAIL: the session did not finish")
        return 1
    session = g.stdout
    failed = 0
    at = 0
    for name, pattern in EXPECTED:
        m = re.compile(pattern).search(session, at)
        ok = m is not None
        failed += not ok
        print("%s %s" % ("ok  " if ok else "FAIL", name))
        if ok:
            at = m.end()
    same = out == plain.stdout and emu.returncode == 0
    failed += not same
    print("%s serial bytes as without a debugger (%d bytes, status %d)"
          % ("ok  " if same else "FAIL", len(out), emu.returncode))
    if failed:
        print("--- gdb:\n%s\n--- rtdprobe-emu stderr:\n%s" % (session, err.decode(errors="replace")))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
