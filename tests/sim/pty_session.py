"""A serial program's session on --pty: pyserial opens the port at 115200 8N1, reads the
banner and the first report, types 'r' and 's', and closes the port; the run goes on for two
more reports, which nobody takes, and ends on SIGINT with exit 130, as shells expect. Every character the board
sent was either read by the program or counted as not delivered. The VCD of the same run shows
the typed characters on the board's RX pin."""
import os
import re
import signal
import subprocess
import sys
import time

import serial

from sigrok_decode import uart

sim, sigrok, work = sys.argv[1:4]
vcd = os.path.join(work, "pty.vcd")
serial_out = os.path.join(work, "pty.out")
out_file = open(serial_out, "wb")
proc = subprocess.Popen([sim, "--pty", "--vcd", vcd], stdout=out_file,
                        stderr=subprocess.PIPE, text=True)
taken = b""
failures = []
try:
    line = proc.stderr.readline()
    match = re.search(r"serial port (\S+)", line)
    if not match:
        sys.exit(f"FAIL: no port named on stderr: {line!r}")
    port = serial.Serial(match.group(1), 115200, bytesize=8, parity="N", stopbits=1, timeout=1)

    # Generous limits: they bound a hung run, they do not measure it.
    def read_until(pattern, limit=60):
        global taken
        data = b""
        deadline = time.monotonic() + limit
        while not re.search(pattern, data, re.S) and time.monotonic() < deadline:
            data += port.read(256)
        taken += data
        return data

    seen = read_until(rb"Measurement temperature:\n\r\r\t[^\n]*Ohm[^\n]*HEX\n")
    if not seen.startswith(b"POWER ON\nMeasurement temperature:\n\r\r"):
        failures.append(f"the session does not open with the banner: {seen[:40]!r}")
    if not re.search(rb"\t[\d.]+ Ohm\t[-+][\d.]+ dC", seen):
        failures.append(f"no first report: {seen[-80:]!r}")
    port.write(b"r")
    port.flush()
    read_until(rb"HEX\n", 10)
    port.write(b"s")
    port.flush()
    read_until(rb"HEX\n", 10)
    # The next report is about a second away: nothing is left unread in the port.
    port.close()
    time.sleep(2.5)
finally:
    proc.send_signal(signal.SIGINT)
    try:
        rest = proc.communicate(timeout=30)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        rest = proc.communicate()[1]
if proc.returncode != 130:
    failures.append(f"exit status {proc.returncode} after SIGINT")
out_file.close()
sent = open(serial_out, "rb").read()
counts = re.search(r"pty: (\d+) characters typed, (\d+) overruns, (\d+) characters not "
                   r"delivered, (\d+) typed characters not taken", rest)
if not counts or counts.group(1, 2, 4) != ("2", "0", "0"):
    failures.append(f"stderr: {rest!r}")
elif not sent.startswith(taken) or len(taken) + int(counts.group(3)) != len(sent):
    failures.append(f"{len(sent)} characters sent, {len(taken)} read, {counts.group(3)} counted "
                    f"as not delivered")
elif int(counts.group(3)) == 0:
    failures.append("the reports after the port was closed were not counted as lost")
rx = uart(sigrok, vcd, "PA3_rx")
if rx != b"rs":
    failures.append(f"RX pin decodes to {rx!r}, typed b'rs'")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
