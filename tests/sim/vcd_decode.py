"""A short run's VCD, decoded by sigrok-cli: USART1 TX carries exactly the bytes of stdout, RX
the typed characters, and MOSI the PT100 mode entry (RESET; WREG of the four registers;
START/SYNC)."""
import json
import os
import subprocess
import sys

from sigrok_decode import spi, uart

sim, sigrok, work = sys.argv[1:4]
vcd = os.path.join(work, "decode.vcd")
stdout = subprocess.run([sim, "--seconds", "1.5", "--input", "rs@0.7", "--vcd", vcd],
                        check=True, capture_output=True).stdout

failures = []
tx = uart(sigrok, vcd, "PA2_tx")
if not tx.startswith(b"POWER ON\n"):
    failures.append(f"TX does not start with POWER ON: {tx[:20]!r}")
if tx != stdout:
    failures.append(f"TX decodes to {len(tx)} bytes that differ from stdout's {len(stdout)}")
rx = uart(sigrok, vcd, "PA3_rx")
if rx != b"rs":
    failures.append(f"RX decodes to {rx!r}, typed 'rs'")
mosi = spi(sigrok, vcd, "mosi")
# RESET, the register write of the first mode's image (from the tools' profile), START.
first = json.loads(subprocess.run([sim, "--profile"], check=True, capture_output=True,
                                  text=True).stdout)["modes"][0]
entry = bytes([0x06, 0x43, *first["image"], 0x08])
if entry not in mosi:
    failures.append(f"no PT100 mode entry on MOSI: {mosi[:16].hex(' ')}")
for f in failures:
    print("FAIL:", f)

sys.exit(1 if failures else 0)
