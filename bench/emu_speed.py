#!/usr/bin/env python3
"""Prints the emulator's speed on the default board (board seconds per wall second, two cycles):
alone, with the host instructions of that run under callgrind (the repeatable figure), with a
debugger attached and no breakpoint, and what a breakpoint stop and resume costs, both to a
client of the remote protocol and to gdb-multiarch.

    bench/emu_speed.py [--emu build/host/tools/emu/rtdprobe-emu] [--image ...] [--runs 5]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "emu"))
from rsp_client import Emulator, free_port  # noqa: E402

OPTIONS = ["--cycles", "2"]
STOPS = 400
TICK_STOPS = 2000  # at SysTick_Handler: one a millisecond of board time


def plain_run(args):
    """Wall seconds of a run without a debugger, and its board seconds (from --stats)."""
    t0 = time.perf_counter()
    r = subprocess.run([args.emu, "--image", args.image, "--stats"] + OPTIONS,
                       capture_output=True, text=True, check=True)
    wall = time.perf_counter() - t0
    m = re.search(r"speed: ([\d.]+) board s in ([\d.]+) wall s", r.stderr)
    return float(m.group(1)), float(m.group(2)), wall


def host_instructions(args):
    """Host instructions of a run without a debugger, under callgrind: the repeatable figure on
    a shared machine. None without valgrind."""
    if not shutil.which(args.valgrind):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([args.valgrind, "--tool=callgrind",
                            "--callgrind-out-file=" + os.path.join(tmp, "out"), args.emu,
                            "--image", args.image] + OPTIONS,
                           capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", r.stderr).group(1))


def attached_run(args):
    """Wall seconds from the debugger's continue at reset to the end of the run."""
    e = Emulator(args.emu, args.image, OPTIONS)
    e.ask("?")
    t0 = time.perf_counter()
    reply = e.ask("c")
    wall = time.perf_counter() - t0
    e.finish()
    assert reply == "W00", reply
    return wall


def stops_run(args, handler):
    """Wall seconds for TICK_STOPS stops and resumes at a breakpoint hit every millisecond of
    board time (so little runs between two stops), and the board time they cover."""
    e = Emulator(args.emu, args.image, OPTIONS)
    e.ask("?")
    assert e.ask("Z0,%x,2" % handler) == "OK"
    assert e.ask("c") == "T05"
    start = float(re.search(r"board time ([\d.]+)", e.monitor("time")).group(1))
    t0 = time.perf_counter()
    for _ in range(TICK_STOPS):
        assert e.ask("c") == "T05"
    wall = time.perf_counter() - t0
    end = float(re.search(r"board time ([\d.]+)", e.monitor("time")).group(1))
    e.send("k")
    e.finish()
    return wall, end - start


def gdb_run(args, stops):
    """Wall seconds of a gdb-multiarch session that stops `stops` times at a breakpoint and
    resumes it (an ignore count: each stop is reported, counted and continued by gdb)."""
    port = free_port()
    emu = subprocess.Popen([args.emu, "--image", args.image, "--gdb", str(port)] + OPTIONS,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    emu.stderr.readline()
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write("set pagination off\ntarget remote localhost:%d\n" % port)
        if stops:
            f.write("break EXTI0_1_IRQHandler\nignore 1 %d\ncontinue\ndelete\n" % stops)
        f.write("continue\n")
    t0 = time.perf_counter()
    g = subprocess.run([args.gdb, "-nx", "-batch", "-x", f.name, args.image],
                       capture_output=True, text=True)
    wall = time.perf_counter() - t0
    emu.wait()
    os.unlink(f.name)
    assert "exited normally" in g.stdout, g.stdout + g.stderr
    return wall


def main():
    p = argparse.ArgumentParser()
    root = os.path.join(HERE, "..")
    p.add_argument("--emu", default=os.path.join(root, "build/host/tools/emu/rtdprobe-emu"))
    p.add_argument("--image", default=os.path.join(root, "build/stm32f030/rtdprobe.elf"))
    p.add_argument("--gdb", default="gdb-multiarch")
    p.add_argument("--valgrind", default="valgrind")
    p.add_argument("--nm", default="arm-none-eabi-nm")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    nm = subprocess.run([args.nm, args.image], capture_output=True, text=True, check=True).stdout
    tick = int(re.search(r"^([0-9a-f]+) \w SysTick_Handler$", nm, re.M).group(1), 16)

    plain = [plain_run(args) for _ in range(args.runs)]
    board = plain[0][0]
    speeds = [b / w for b, w, _ in plain]
    print("default board, %s: %.3f board s" % (" ".join(OPTIONS), board))
    print("no debugger         best %5.0f, median %5.0f board s per wall s (--stats)"
          % (max(speeds), statistics.median(speeds)))
    host = host_instructions(args)
    print("no debugger         %s host instructions (callgrind)"
          % ("%.0f million" % (host / 1e6) if host else "no valgrind: no count of"))
    attached = [attached_run(args) for _ in range(args.runs)]
    print("debugger attached   best %5.0f, median %5.0f board s per wall s (continue to exit)"
          % (board / min(attached), board / statistics.median(attached)))
    speed = board / statistics.median(attached)
    runs = sorted(stops_run(args, tick) for _ in range(args.runs))
    wall, covered = runs[len(runs) // 2]
    print("breakpoint stop and resume, protocol client: %.1f us each (%d stops at SysTick_Handler "
          "in %.1f wall ms; the %.3f board s run between them, %.1f ms, taken off)"
          % ((wall - covered / speed) / TICK_STOPS * 1e6, TICK_STOPS, wall * 1e3, covered,
             covered / speed * 1e3))
    g0 = statistics.median(gdb_run(args, 0) for _ in range(args.runs))
    g = statistics.median(gdb_run(args, STOPS) for _ in range(args.runs))
    print("breakpoint stop and resume, gdb-multiarch:   %.1f us each (%d stops; a session "
          "without them, %.2f s, taken off)" % ((g - g0) / STOPS * 1e6, STOPS, g0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
