#!/usr/bin/env python3
"""A developer's first minutes with gdb-multiarch on the emulated board.

gdb attaches to `rtdprobe-emu --gdb PORT` with the project's GDB settings
(docs/gdb/rtdprobe-emu.gdb) and does what a developer does: break at main, continue, twenty
`next` (each must move to a line, none may fail to insert its breakpoint), `step` into a call,
`finish`, `until`, a breakpoint on a source line of the data-ready path, `info locals`, a
global, a watchpoint, `monitor reset` (after which `info registers pc` must show the reset
vector) and `continue` to the end. The serial bytes must be those of a run without a debugger:
a halted core halts the board, and the reset starts the run again, so stdout is a prefix of the
plain run followed by the whole plain run.
"""
import os
import re
import socket
import subprocess
import sys

from programs import SKIP, no_image, parser

OPTIONS = ["--cycles", "2"]
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
SETTINGS = os.path.join(SOURCE, "docs", "gdb", "rtdprobe-emu.gdb")
# The line breakpoint: in the data-ready path, once the sample's bytes are taken.
LINE_FILE, LINE_TEXT = "adc.cpp", "switch (stav) {"


def line_of(path, text):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise RuntimeError("%r not found in %s" % (text, path))


def script(port, line):
    steps = ["next"] * 20
    phases = [
        ("attach", ["target remote localhost:%d" % port]),
        ("main", ["break main", "continue"]),
        ("next", steps),
        ("step", ["step"]),
        ("finish", ["finish"]),
        ("until", ["until"]),
        ("line", ["break %s:%d" % (LINE_FILE, line), "continue"]),
        ("locals", ["info locals"]),
        ("global", ["print stav"]),
        ("watch", ["delete", "watch uart_tx_tail", "continue", "delete"]),
        ("reset", ["monitor reset", "info registers pc", "x/wx 0x08000004"]),
        ("end", ["continue"]),
    ]
    text = "set confirm off\n"
    for name, commands in phases:
        text += "echo @@%s\\n\n" % name + "".join(c + "\n" for c in commands)
    return text


def sections(output):
    """The session's output by phase."""
    parts = re.split(r"^@@(\w+)$", output, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reset_vector(s):
    """The reset vector's address, from the vector table's second word as gdb read it."""
    m = re.search(r"^0x8000004[^:]*:\s+0x([0-9a-f]+)$", s, flags=re.M)
    return int(m.group(1), 16) & ~1 if m else None


def checks(s):
    vector = reset_vector(s["reset"])
    lines = re.findall(r"^(\d+)\t", s.get("next", ""), flags=re.M)
    faults = r"Cannot insert breakpoint|Cannot access memory|Error|warning"
    return [
        ("attached, held at the reset vector", re.search(r"Reset_Handler \(\)", s["attach"])),
        ("stops at main", re.search(r"Breakpoint 1, main \(\)", s["main"])),
        ("twenty next: a line each (%d)" % len(lines),
         len(lines) == 20 and not re.search(faults, s["next"])),
        ("the lines move", len(set(lines)) > 5),
        ("step enters a call", re.search(r"^\w+ \(.*\) at .*:\d+$", s["step"], flags=re.M)
         and not re.search(faults, s["step"])),
        ("finish returns to the caller", re.search(r"^main \(\) at", s["finish"], flags=re.M)),
        ("until moves on", re.search(r"^\d+\t", s["until"], flags=re.M)
         and not re.search(faults, s["until"])),
        ("the line breakpoint in the data-ready path",
         re.search(r"Breakpoint \d+, adc_get_sample \(\) at .*%s:\d+" % LINE_FILE, s["line"])),
        ("info locals names the sample's bytes",
         re.search(r"msb = |No locals\.", s["locals"]) and not re.search(faults, s["locals"])),
        ("print a global: stav, a measurement mode",
         re.search(r"^\$1 = [1-7] '\\00[1-7]'$", s["global"], flags=re.M)),
        ("the watchpoint hits", re.search(r"Hardware watchpoint \d+: uart_tx_tail\s+"
                                          r"Old value = \d+\s+New value = \d+", s["watch"])),
        ("monitor reset: pc at the reset vector (0x%x)" % (vector or 0),
         vector is not None and re.search(r"resetting the board", s["reset"])
         and re.search(r"^pc\s+0x0*%x\s+0x[0-9a-f]+ <Reset_Handler" % vector, s["reset"],
                       flags=re.M)),
        ("the run ends", re.search(r"\[Inferior 1 \(Remote target\) exited normally\]",
                                   s["end"])),
    ]


def main():
    p = parser(sim=False)
    p.add_argument("--gdb", default="gdb-multiarch")
    p.add_argument("--work", required=True)
    p.add_argument("--locals", action="store_true",
                   help="the image keeps its locals (-Og): info locals must show values")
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
    name = "gdb_session_%s.gdb" % os.path.basename(os.path.dirname(os.path.abspath(args.image)))
    path = os.path.join(args.work, name)
    line = line_of(os.path.join(SOURCE, "Src", LINE_FILE), LINE_TEXT)
    with open(path, "w") as f:
        f.write(script(port, line))
    try:
        g = subprocess.run([args.gdb, "-nx", "-batch", "-x", SETTINGS, "-x", path, args.image],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=120)
        out, err = emu.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        emu.kill()
        print("FAIL: the session did not finish")
        return 1
    s = sections(g.stdout)
    results = checks(s) if len(s) == 12 else [
        ("every phase ran", False)]
    if args.locals:
        results.append(("locals with values", re.search(r"msb = \d+", s.get("locals", ""))))
    # The README's session breaks on the same line, which moves as the source changes.
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        shown = re.search(r"^\(gdb\) break %s:(\d+)" % re.escape(LINE_FILE), f.read(), re.M)
    results.append(("the README's line breakpoint is %s:%d" % (LINE_FILE, line),
                    shown is not None and int(shown.group(1)) == line))
    failed = 0
    for name, ok in results:
        failed += not ok
        print("%s %s" % ("ok  " if ok else "FAIL", name))
    # Before the reset, a prefix of the plain run; after it, the whole plain run.
    cut = len(out) - len(plain.stdout)
    same = (cut >= 0 and out[cut:] == plain.stdout and plain.stdout.startswith(out[:cut])
            and emu.returncode == 0)
    failed += not same
    print("%s serial bytes as without a debugger (%d bytes before the reset, %d after, status %d)"
          % ("ok  " if same else "FAIL", max(cut, 0), len(out) - max(cut, 0), emu.returncode))
    if failed:
        print("--- gdb:\n%s\n--- rtdprobe-emu stderr:\n%s"
              % (g.stdout, err.decode(errors="replace")))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
