#!/usr/bin/env python3
"""The emulator's value-change dump is streamed: a long run writes it as it goes, and Ctrl-C
ends the run with everything recorded so far in the file, whole.

A run of a million board seconds with --vcd is interrupted after its dump has grown; it must
exit at once with 130 (128 + SIGINT, as the simulator), and the serial characters decoded from
the dump's TX wire must be the bytes the run printed on stdout.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

from pins import read_vcd, uart_bytes
from programs import SKIP, no_image, parser


def main():
    args = parser(sim=False).parse_args()
    if no_image(args):
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory() as work:
        dump = os.path.join(work, "pins.vcd")
        proc = subprocess.Popen([args.emu, "--image", args.image, "--seconds", "1000000",
                                 "--vcd", dump], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # A streamed dump grows while the run goes on; one kept in memory stays at its header.
        grew = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.2)
            if os.path.getsize(dump) > 1000000:
                grew = True
                break
        if not grew:
            failures.append("the dump did not grow past 1 MB while the run went on (%d bytes)"
                            % os.path.getsize(dump))
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            failures.append("the run did not end on SIGINT")
        if proc.returncode != 130:
            failures.append("exit status %d after SIGINT: %s"
                            % (proc.returncode, err.decode(errors="replace")))
        vcd = read_vcd(dump)
        sent = bytes(b for _, _, b in uart_bytes(vcd)) if "PA2_tx" in vcd else b""
        if not out or sent != out:
            failures.append("the dump's TX wire carries %d characters, stdout %d"
                            % (len(sent), len(out)))
        else:
            print("ok   dump streamed and whole after SIGINT: %d characters on both" % len(out))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
