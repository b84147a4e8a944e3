"""Decodes the simulator's VCD with sigrok-cli's protocol decoders."""
import subprocess

# Idle stretches longer than this many samples (1 ns each) are shortened on input: a long
# trace at 1 GHz would otherwise be billions of samples. Longer than any gap inside a UART
# character or an SPI transfer.
COMPRESS = 500000


def decode(sigrok, vcd, decoder, annotation):
    """Returns the bytes of one annotation row (e.g. uart=rx-data) in order."""
    out = subprocess.run([sigrok, "-i", vcd, "-I", f"vcd:compress={COMPRESS}", "-P", decoder,
                          "-A", annotation], check=True, capture_output=True, text=True).stdout
    data = bytearray()
    for line in out.splitlines():
        _, _, value = line.partition(": ")
        data.append(int(value.strip(), 16))
    return bytes(data)


def uart(sigrok, vcd, wire):
    return decode(sigrok, vcd, f"uart:rx={wire}:baudrate=115200:data_bits=8:parity=none",
                  "uart=rx-data")


def spi(sigrok, vcd, row):
    # Mode 1, as SPI1 is set up for the converter.
    return decode(sigrok, vcd,
                  "spi:clk=PA5_sck:mosi=PA7_mosi:miso=PA6_miso:cs=PA4_nss:cpol=0:cpha=1",
                  f"spi={row}-data")
