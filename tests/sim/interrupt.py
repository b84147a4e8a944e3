"""Ctrl-C on a long plain run of the simulator or the emulator (stdout a file, stderr no terminal, nothing paced): the shell sees
130, and the file holds every byte the board sent until the board time it stopped at (which
may be inside a report: the firmware sends a report a field at a time), the same bytes as the
start of an uninterrupted run; SIGTERM gives 143 the same way.

    interrupt.py WORKDIR PROGRAM [ARG...]      (status 77: the emulator's image is missing)
"""
import os
import signal
import subprocess
import sys
import time

work, program = sys.argv[1], sys.argv[2:]
os.makedirs(work, exist_ok=True)
if "--image" in program and not os.path.exists(program[program.index("--image") + 1]):
    print("SKIP: no image (build the preset stm32f030)")
    sys.exit(77)
failures = []

for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
    path = os.path.join(work, f"interrupted-{sig.name}.txt")
    with open(path, "wb") as out:
        proc = subprocess.Popen([*program, "--seconds", "1e7"], stdout=out, stderr=subprocess.PIPE)
        # Once the first buffer is out: what is still buffered at the signal must follow it.
        deadline = time.monotonic() + 30
        while os.path.getsize(path) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(sig)
        err = proc.communicate(timeout=30)[1]
    got = open(path, "rb").read()
    if proc.returncode != status:
        failures.append(f"{sig.name}: status {proc.returncode}, not {status}; stderr {err!r}")
    # The same bytes as the start of a run left alone: read that much of one, then stop it.
    ref = subprocess.Popen([*program, "--seconds", "1e7"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    start = b""
    while len(start) < len(got):
        piece = ref.stdout.read(len(got) - len(start))
        if not piece:
            break
        start += piece
    ref.kill()
    ref.wait()
    if start != got:
        failures.append(f"{sig.name}: the interrupted run's {len(got)} bytes differ from a whole "
                        "run's start")

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("interrupted runs end with 130 and 143, every byte sent until then written")
