"""Scenario expectations as a test engineer uses them, on one target at a time: the examples pass
and say so in JUnit XML; a scenario that the board breaks fails with status 11, a message
FILE:LINE: expected ...; saw ... for each broken line, and its outputs written as for any run.

usage: expectations.py TARGET CASE --sim SIM --emu EMU --image IMAGE --monitor MONITOR
                       --source DIR --out DIR
TARGET: sim, emu, or monitor (the monitor reading the simulator's output)."""

import argparse
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

FAILED = 11

EXAMPLES = {"sensor-open": 3, "slow-ramp": 25}

# Conditions the board keeps to (it runs at 21.5 degC with its sensor loose from 35 to 45 s),
# and expectations of which every second one it breaks.
CONDITIONS = "at 0 temperature 21.5\nat 35 fault open on\nat 45 fault open off\n"
BROKEN = [
    ('expect by 0.1 serial "POWER ON"', None),
    ('expect by 0.5 serial "Measurement temperature!"',
     'expected "Measurement temperature!" by 0.5 s; saw nearest "Measurement temperature:" at'),
    ("expect from 0 to 20 report pt100 21.4 21.6", None),
    ("expect from 2 to 20 report pt100 22 23",
     "expected every pt100 report from 2 s to 20 s within 22 to 23 dC, and at least one; "
     "saw +21.4"),
    ("expect at 10 led green on", None),
    ("expect at 40 led green on", "expected the green LED on at 40 s; saw it off (since 35."),
    ("expect from 36 to 44 verdict pt100 error", None),
    ("expect from 30 to 44 verdict pt100 in-range",
     "expected every pt100 report from 30 s to 44 s in-range, and at least one; "
     'saw open-or-short at 35.'),
    ('expect from 36 to 44 no serial "Ohm"', None),
    ('expect from 36 to 44 no serial "open or short"',
     'expected no "open or short" from 36 s to 44 s; saw it at 36.'),
    ("expect from 20 to 26.5 verdict supply in-range", None),
    ("expect from 26 to 26.5 report extref 0.1 0.3",
     "expected every extref report from 26 s to 26.5 s within 0.1 to 0.3 V, and at least one; "
     "saw no extref report in the span"),
]
# LED lines the monitor cannot see, and condition lines it cannot carry out.
NOT_ON_A_STREAM = ("led", "fault", "temperature")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


class Target:
    def __init__(self, name, a):
        self.name, self.a = name, a

    def run(self, scenario, cycles, extra=(), input_bytes=None):
        """Runs the scenario; returns (status, stdout, stderr)."""
        if self.name == "monitor":
            # The simulator's output of the same scenario, then the monitor on that recording.
            recording = os.path.join(self.a.out, "recording.txt")
            with open(recording, "wb") as f:
                subprocess.run([self.a.sim, "--cycles", str(cycles), "--scenario", scenario,
                                "--keep-going"],
                               stdout=f, stderr=subprocess.DEVNULL, check=False)
            p = run([self.a.monitor, "--scenario", scenario, "--expect-only", *extra, recording])
        else:
            program = self.a.sim if self.name == "sim" else self.a.emu
            image = ["--image", self.a.image] if self.name == "emu" else []
            p = run([program, *image, "--cycles", str(cycles), "--scenario", scenario, *extra])
        return p.returncode, p.stdout, p.stderr.decode()


def junit(path):
    """The suite of a JUnit file, read by a real XML parser."""
    root = ET.parse(path).getroot()
    assert root.tag == "testsuites", root.tag
    suites = root.findall("testsuite")
    assert len(suites) == 1, suites
    return suites[0]


def check(condition, what):
    if not condition:
        print("FAIL:", what)
        sys.exit(1)


def examples(t, a):
    for name, cycles in EXAMPLES.items():
        scenario = os.path.join(a.source, "examples", "scenarios", name + ".scn")
        report = os.path.join(a.out, f"{t.name}-{name}.xml")
        status, out, err = t.run(scenario, cycles, ["--junit", report])
        check(status == 0, f"{name} on {t.name}: status {status}\n{err}")
        suite = junit(report)
        cases = suite.findall("testcase")
        lines = [l for l in open(scenario) if l.startswith("expect ")]
        check(len(cases) == len(lines), f"{name}: {len(cases)} cases for {len(lines)} lines")
        check(suite.get("failures") == "0", f"{name}: failures {suite.get('failures')}")
        for case, line in zip(cases, lines):
            check(case.get("name").endswith(line.strip()), f"case {case.get('name')}")
            check(float(case.get("time")) >= 0, f"time of {case.get('name')}")
            skipped = case.find("skipped") is not None
            stream_only = any(w in line.split() for w in NOT_ON_A_STREAM)
            check(skipped == (t.name == "monitor" and stream_only),
                  f"{name} on {t.name}: {case.get('name')} skipped {skipped}")
        print(f"{name} on {t.name}: {len(cases)} expectations met")
    if t.name == "monitor":
        check_junit(a)
        # Piped straight from the simulator, as fast as it runs: timed by the line clock too.
        scenario = os.path.join(a.source, "examples", "scenarios", "sensor-open.scn")
        sim = subprocess.Popen([a.sim, "--cycles", "3", "--scenario", scenario],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p = run([a.monitor, "--scenario", scenario, "--expect-only", "-"], stdin=sim.stdout)
        sim.wait()
        check(p.returncode == 0, f"piped: status {p.returncode}\n{p.stderr.decode()}")


def check_junit(a):
    """The acceptance check as JUnit: whole cycles, a case a channel, the SPI exchange."""
    scenario = os.path.join(a.source, "examples", "scenarios", "sensor-open.scn")
    recording = os.path.join(a.out, "check.txt")
    with open(recording, "wb") as f:
        subprocess.run([a.sim, "--cycles", "3", "--scenario", scenario], stdout=f,
                       stderr=subprocess.DEVNULL, check=True)
    report = os.path.join(a.out, "check.xml")
    p = run([a.monitor, "--check", "--junit", report, recording])
    check(p.returncode == 1, f"--check: status {p.returncode}")
    suite = junit(report)
    names = [c.get("name") for c in suite.findall("testcase")]
    check(names == ["whole cycles", "pt100", "extref", "ain0", "ain1", "supply", "reference",
                    "converter-temperature", "spi-error"], names)
    failed = {c.get("name"): c.find("failure").get("message")
              for c in suite.findall("testcase") if c.find("failure") is not None}
    check(list(failed) == ["pt100"] and failed["pt100"].startswith("cycle 2: pt100: "), failed)


def broken(t, a, keep_going):
    scenario = os.path.join(a.out, f"broken-{t.name}.scn")
    with open(scenario, "w") as f:
        f.write(CONDITIONS + "".join(line + "\n" for line, _ in BROKEN))
    first = len(CONDITIONS.splitlines()) + 1
    report = os.path.join(a.out, f"broken-{t.name}-{keep_going}.xml")
    trace = os.path.join(a.out, f"broken-{t.name}.trace")
    extra = ["--junit", report] + (["--keep-going"] if keep_going else [])
    if t.name != "monitor":
        extra += ["--trace", trace]
    status, out, err = t.run(scenario, 2, extra)
    check(status == FAILED, f"status {status}, not {FAILED}\n{err}")
    judged = [(i, line, saw) for i, (line, saw) in enumerate(BROKEN)
              if t.name != "monitor" or not any(w in line.split() for w in NOT_ON_A_STREAM)]
    failing = [(i, saw) for i, line, saw in judged if saw]
    messages = [l for l in err.splitlines() if ": expected " in l]
    if not keep_going:
        # The first failure in board time ends the run: the header's line is judged at 0.5 s.
        failing = failing[:1]
    check(len(messages) == len(failing), f"{len(messages)} messages for {len(failing)}:\n{err}")
    for i, saw in failing:
        where = f"{scenario}:{first + i}: "
        check(any(where + saw in m for m in messages), f"no message {where}{saw}\n{err}")
    suite = junit(report)
    cases = suite.findall("testcase")
    check(len(cases) == len(BROKEN), f"{len(cases)} cases")
    failures = [c for c in cases if c.find("failure") is not None]
    check(len(failures) == len(failing), f"{len(failures)} failures in the JUnit file")
    for c in failures:
        check(": expected " in c.find("failure").get("message"), c.find("failure").get("message"))
    if t.name == "monitor":
        garbled(a)
        return
    # The serial line and the trace are written as for any run, up to its end.
    with open(scenario, "w") as f:
        f.write(CONDITIONS)
    _, plain, _ = t.run(scenario, 2)
    if keep_going:
        check(out == plain, "stdout differs from the run without expectations")
    else:
        check(plain.startswith(out) and 0 < len(out) < len(plain), "stdout not cut at the failure")
        last = float(open(trace).read().splitlines()[-1].split()[0])
        check(last <= 0.5, f"the trace goes on to {last} s after the failure at 0.5 s")
    print(f"broken scenario on {t.name} (keep going {keep_going}): "
          f"{len(failing)} failures named")


def garbled(a):
    """A report cut short in a recording fails what is expected of its channel there."""
    scenario = os.path.join(a.out, "garbled.scn")
    with open(scenario, "w") as f:
        f.write("expect from 0 to 20 report pt100 24.9 25.1\n"
                "expect from 0 to 20 verdict extref in-range\n"
                "expect from 20 to 26 verdict extref in-range\n")
    data = subprocess.run([a.sim], capture_output=True, check=True).stdout
    lines = data.split(b"\n")
    fifth = [i for i, l in enumerate(lines) if b" Ohm" in l][4]
    lines[fifth] = lines[fifth][:30]
    recording = os.path.join(a.out, "garbled.txt")
    with open(recording, "wb") as f:
        f.write(b"\n".join(lines))
    p = run([a.monitor, "--scenario", scenario, "--keep-going", recording])
    err = p.stderr.decode()
    check(p.returncode == FAILED, f"garbled: status {p.returncode}\n{err}")
    check(f'{scenario}:1: expected every pt100 report from 0 s to 20 s within 24.9 to 25.1 dC, '
          f'and at least one; saw a garbled line "' in err, err)
    check(f"{scenario}:2: expected every extref report from 0 s to 20 s in-range, and at least "
          f"one; saw no extref report in the span" in err, err)
    check("expectations: 1 met, 2 failed" in err, err)


def shorthand(t, a):
    program = a.sim if t.name == "sim" else a.emu
    image = ["--image", a.image] if t.name == "emu" else []
    for args, status, says in [
        (["--expect-text", "Supply voltage", "--timeout", "30"], 0, None),
        (["--expect-text", "Measurement temperature:\\n", "--timeout", "1"], 0, None),
        (["--expect-text", "AIN7", "--timeout", "2"], FAILED,
         '--expect-text: expected "AIN7" by 2 s; saw nearest'),
        (["--fail-text", "open or short", "--fault", "open@3"], FAILED,
         '--fail-text: expected no "open or short" in the run; saw it at 3.'),
        (["--fail-text", "open or short", "--cycles", "1"], 0, None),
    ]:
        p = run([program, *image, *args])
        check(p.returncode == status, f"{args}: status {p.returncode}\n{p.stderr.decode()}")
        if says:
            check(says in p.stderr.decode(), f"{args}: {p.stderr.decode()}")
    # Met, the text ends the run: the line stops within the line that carries it.
    p = run([program, *image, "--expect-text", "Supply voltage", "--timeout", "30"])
    text = p.stdout.decode()
    check("Supply voltage" in text and "\n" not in text[text.index("Supply voltage"):],
          "the run went on after the text")
    print(f"--expect-text and --fail-text on {t.name}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("target")
    p.add_argument("case")
    for o in ("sim", "emu", "image", "monitor", "source", "out"):
        p.add_argument("--" + o, required=True)
    a = p.parse_args()
    if a.target == "emu" and not os.path.exists(a.image):
        print("no target image: skipped")
        sys.exit(77)
    os.makedirs(a.out, exist_ok=True)
    a.out = os.path.join(a.out, f"expect-{a.target}-{a.case}")
    os.makedirs(a.out, exist_ok=True)
    t = Target(a.target, a)
    if a.case == "examples":
        examples(t, a)
    elif a.case == "broken":
        broken(t, a, keep_going=True)
        broken(t, a, keep_going=False)
    elif a.case == "shorthand":
        shorthand(t, a)


if __name__ == "__main__":
    main()
