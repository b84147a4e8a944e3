"""Typing on --pty faster than the line carries: the port takes what the line can carry in a
few seconds and then refuses more (a writer that does not wait gets EAGAIN), the simulator's
memory stays flat, and the end of the run counts every character the port took, as typed or
as not taken."""
import os
import re
import subprocess
import sys
import time
import tty

sim = sys.argv[1]
failures = []
SECONDS = 4
proc = subprocess.Popen([sim, "--pty", "--seconds", str(SECONDS)], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, text=True)


def rss_kib():
    for line in open(f"/proc/{proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


try:
    match = re.search(r"serial port (\S+)", proc.stderr.readline())
    if not match:
        sys.exit("FAIL: no port named on stderr")
    fd = os.open(match.group(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    time.sleep(0.5)  # the board powers on
    before = rss_kib()
    taken = refused = 0
    chunk = b"x" * 4096
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            taken += os.write(fd, chunk)
        except BlockingIOError:
            refused += 1
            time.sleep(0.001)
        try:
            os.read(fd, 65536)  # the board's output, so that it is not what fills
        except (BlockingIOError, OSError):
            pass
    grown = rss_kib() - before
    # The line carries 11,520 characters a second; the port holds a few seconds more.
    carried = 11520 * 2
    print(f"typed for 2 s: the port took {taken} characters and refused {refused} writes; "
          f"the simulator grew by {grown} KiB")
    if taken > carried + 256 * 1024 or refused == 0:
        failures.append(f"the port took {taken} characters in 2 s, refusing {refused} writes")
    if grown > 4096:
        failures.append(f"the simulator grew by {grown} KiB")
    err = proc.communicate(timeout=60)[1]
    os.close(fd)
    counts = re.search(r"pty: (\d+) characters typed, \d+ overruns, \d+ characters not "
                       r"delivered, (\d+) typed characters not taken", err)
    if proc.returncode != 0 or not counts:
        failures.append(f"status {proc.returncode}, stderr {err!r}")
    elif int(counts.group(1)) + int(counts.group(2)) != taken:
        failures.append(f"{taken} characters taken, but counted {counts.group(0)!r}")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
