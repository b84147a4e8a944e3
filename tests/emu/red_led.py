#!/usr/bin/env python3
"""The red LED of a reporting call stays lit while its report is on the line, on both
programs, read from the pins: for each error report, red comes on before its first character
and goes off as its last stop bit ends, and the characters sent meanwhile are that report,
whole. Red must not go off early (the text only queued) nor late."""
import json
import os
import subprocess
import sys
import tempfile

from pins import uart_bytes
from programs import engines, failed, parser, run_with_pins

LATE_NS = 50_000  # red off at most this long after the last stop bit (the interrupt's latency)

# name, options ({through:NAME} the run's length to just after the dwell of the mode of that
# name, by the tools' profile), the error report each red pulse carries
CASES = [
    ("open sensor", ["--seconds", "9", "--fault", "open@5-7"],
     b"Sample value error: open or short circuit\n\r"),
    ("supply low", ["--seconds", "{through:supply}", "--fault", "supply-low"],
     b"Sample value error: \t Supply voltage =  +2.9000 V\tERROR!!! HIGH OR LOW VOLTAGE\n\r"),
    ("converter too hot", ["--seconds", "{through:converter-temperature}", "--replay", "{replay}"],
     b"\t Internal temperature =  +103.0000 dC\tTEMPERATURE IS VERY HIGH!!!\n\r"),
]


def through(profile, name):
    """Seconds from power-on to 0.1 s after the first dwell of the mode `name` ends."""
    ms = 0
    for m in profile["modes"]:
        ms += profile["entry_wait_ms"] + m["dwell_ms"]
        if m["name"] == name:
            return "%g" % (ms / 1000 + 0.1)
    raise KeyError(name)


def pulses(red):
    """(on, off) of each lit stretch of the red LED longer than zero."""
    out, on = [], None
    for t, level in red[1:]:
        if level and on is None:
            on = t
        elif not level and on is not None:
            if t > on:
                out.append((on, t))
            on = None
    return out


def check(name, vcd, report):
    failures = []
    chars = uart_bytes(vcd)
    lit = pulses(vcd["PA10_red"])
    if not lit:
        return [f"{name}: the red LED never comes on"]
    reports = 0
    for on, off in lit:
        sent = [c for c in chars if on <= c[0] < off]
        text = bytes(c[2] for c in sent)
        if not text and off - on < LATE_NS:
            continue  # a call that does not report blinks red for its few instructions
        reports += 1
        if text != report:
            failures.append(f"{name}: red lit {(off - on) / 1e6:.3f} ms at {on / 1e9:.6f} s "
                            f"while {text!r} went out")
        elif not 0 <= off - sent[-1][1] <= LATE_NS:
            failures.append(f"{name}: red off {(off - sent[-1][1]) / 1e3:.1f} us after the "
                            f"report's last stop bit")
    if reports == 0:
        failures.append(f"{name}: no red pulse lasts a report")
    longest = max(off - on for on, off in lit)
    print(f"{name}: {reports} reports, red lit for {longest / 1e6:.3f} ms")
    return failures


def main():
    args = parser().parse_args()
    profile = json.loads(subprocess.run([args.sim, "--profile"], check=True, capture_output=True,
                                        text=True).stdout)
    programs = engines(args)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        replay = os.path.join(work, "hot.replay")
        with open(replay, "w") as f:
            f.write("5 3380\n" * 40)  # 0x3380 >> 2 = 3296 counts: +103 degC
        for name, options, report in CASES:
            options = [o.replace("{replay}", replay) for o in options]
            options = [through(profile, o[9:-1]) if o.startswith("{through:") else o
                       for o in options]
            for engine, command in programs:
                vcd = run_with_pins(command, options, os.path.join(work, engine + ".vcd"))
                failures += check(f"{engine}, {name}", vcd, report)
    return failed(failures)


if __name__ == "__main__":
    sys.exit(main())
