"""rtdprobe-sim --realtime as a person on the bench sees it: board time follows the wall clock
(a board second takes a wall second), or runs N times as fast with --speed N, and the bytes
are those of the same run unpaced.

    pacing.py SIM
"""
import subprocess
import sys
import time

sim = sys.argv[1]
failures = []
unpaced = {}

for args, seconds, speed in ((["--realtime"], 1.5, 1), (["--realtime", "--speed", "8"], 4, 8)):
    length = ["--seconds", str(seconds)]
    if seconds not in unpaced:
        unpaced[seconds] = subprocess.run([sim, *length], capture_output=True, check=True).stdout
    start = time.monotonic()
    r = subprocess.run([sim, *args, *length], capture_output=True)
    wall = time.monotonic() - start
    if r.returncode != 0 or r.stdout != unpaced[seconds] or r.stderr:
        failures.append(f"{args}: status {r.returncode}, {len(r.stdout)} bytes of "
                        f"{len(unpaced[seconds])} alike, stderr {r.stderr!r}")
    # Never ahead of the pace; the bound above only tells a speed applied from one ignored.
    if wall < seconds / speed or (speed > 1 and wall >= seconds):
        failures.append(f"{args}: {seconds} board seconds in {wall:.2f} wall seconds")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
