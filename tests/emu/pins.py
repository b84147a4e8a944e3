"""Reads the value-change dumps both programs write and decodes the converter's SPI bytes and
the serial line's characters."""
import bisect

SIGNALS = ("PA8_green", "PA10_red", "PB1_drdy", "PA4_nss", "PA5_sck", "PA7_mosi", "PA6_miso",
           "PA2_tx", "PA3_rx")


def read_vcd(path):
    """Returns {signal name: [(board time in ns, level), ...]}, the initial level first."""
    codes, changes, offset, now = {}, {}, 0, 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                _, _, _, code, name, _ = line.split()
                codes[code] = name
                changes[name] = []
            elif line.startswith("$timezero"):
                offset = int(line.split()[1])
            elif line.startswith("#"):
                now = int(line[1:]) + offset
            elif line[:1] in "01" and line[1:] in codes:
                changes[codes[line[1:]]].append((now, int(line[0])))
    return changes


def level_at(changes, t):
    """The level of one signal at board time t (the last change at or before t)."""
    i = bisect.bisect_right(changes, (t, 1))
    return changes[max(i - 1, 0)][1]


def spi_bytes(vcd):
    """The converter's bytes as (first SCK edge, last SCK edge, MOSI byte), in mode 1: SCK
    idles low and MOSI is sampled on each falling edge, eight to a byte."""
    sck, mosi = vcd["PA5_sck"], vcd["PA7_mosi"]
    result, bits, first = [], [], None
    for t, level in sck[1:]:
        if level == 1 and not bits:
            first = t
        if level == 0:
            bits.append(level_at(mosi, t))
            if len(bits) == 8:
                result.append((first, t, int("".join(map(str, bits)), 2)))
                bits = []
    return result


def mode_entries(vcd):
    """Each mode entry's RESET, WREG and START bytes as [(first, last, byte), ...] lists."""
    data = spi_bytes(vcd)
    entries = []
    for i, (_, _, byte) in enumerate(data):
        if byte == 0x06 and i + 6 < len(data) and data[i + 1][2] == 0x43:
            entries.append(data[i:i + 7])
    return entries


USART_BIT_NS = 417 / 48e6 * 1e9  # BRR 0x1A1 at 48 MHz: 115,108 baud


def uart_bytes(vcd, wire="PA2_tx", bit_ns=USART_BIT_NS):
    """The 8N1 characters on a line as (start bit's falling edge, end of the stop bit, byte)."""
    line = vcd[wire]
    result, i = [], 1
    while i < len(line):
        t, level = line[i]
        if level != 0 or line[i - 1][1] != 1:
            i += 1
            continue
        value = 0
        for bit in range(8):
            value |= level_at(line, t + (bit + 1.5) * bit_ns) << bit
        end = t + 10 * bit_ns
        result.append((t, end, value))
        while i < len(line) and line[i][0] < t + 9.5 * bit_ns:
            i += 1
    return result
