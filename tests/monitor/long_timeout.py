"""A --timeout longer than an int of milliseconds (here 30 days) on a silent line: the monitor
still wakes every moment, so the live view on a terminal keeps its clock going."""
import os
import pty
import select
import subprocess
import sys
import time

monitor = sys.argv[1]
master, slave = pty.openpty()
mon = subprocess.Popen([monitor, "--timeout", str(30 * 86400), "-"], stdin=subprocess.PIPE,
                       stdout=slave, stderr=subprocess.DEVNULL)
os.close(slave)
screen = b""
deadline = time.monotonic() + 2
while time.monotonic() < deadline:
    if select.select([master], [], [], 0.1)[0]:
        screen += os.read(master, 65536)
mon.kill()
mon.wait()
refreshes = screen.count(b"\x1b[H")
print(f"{refreshes} refreshes of the view in 2 s")
if refreshes < 3:
    print("FAIL: the view stopped while the line was silent")
    sys.exit(1)
