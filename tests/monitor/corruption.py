"""rtdprobe-monitor on damaged serial lines: the table of corruptions and what it records of them.

    corruption.py SIM MONITOR WORKDIR [--table]

One line of every form the board prints (each channel's report and error lines, the headers,
the start-up line, the SPI error), taken from the simulator, is damaged in every way a serial
line damages it: each byte dropped, doubled, changed (to each digit, hex letter, sign, point,
blank, tab and a letter), the line cut short at each byte, two lines run together at each byte,
NUL bytes and invalid UTF-8 put in at each byte, and the recording ending in the middle of a
line. The monitor records each damaged line as one record. Every JSON line is read with
Python's json module and every CSV row with its csv module.

A damaged line must never come out as an in-range report with a value the board did not send,
no record may be invalid JSON or CSV, and the monitor must not crash. A line of 100 MB through
a pipe must leave the monitor's memory bounded. With --table the figures are printed and
nothing is judged (for measuring another build of the monitor).
"""
import collections
import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sim, monitor, work = sys.argv[1:4]
table_only = "--table" in sys.argv[4:]
os.makedirs(work, exist_ok=True)
work = tempfile.mkdtemp(prefix="corruption-", dir=work)
failures = []
VALUES = ("channel", "kind", "verdict", "ohm", "degc", "volt", "sample_dec", "sample_hex")


def fail(text):
    failures.append(text)


def run_sim(*args):
    return subprocess.run([sim, *args], check=True, capture_output=True).stdout


def records_of(data, extra=()):
    """The monitor's JSON records and CSV rows of `data`, read by real parsers."""
    src = os.path.join(work, "in.txt")
    with open(src, "wb") as f:
        f.write(data)
    jsonl, csvf = os.path.join(work, "r.jsonl"), os.path.join(work, "r.csv")
    for p in (jsonl, csvf):
        if os.path.exists(p):
            os.unlink(p)
    proc = subprocess.run([monitor, "--jsonl", jsonl, "--csv", csvf, *extra, src],
                          capture_output=True)
    if proc.returncode < 0 or proc.returncode > 4:
        fail(f"the monitor ended with {proc.returncode}: {proc.stderr[-300:]!r}")
    bad_json = 0
    out = []
    with open(jsonl, "rb") as f:
        for raw in f:
            try:
                out.append(json.loads(raw.decode("utf-8")))
            except (ValueError, UnicodeDecodeError):
                bad_json += 1
                out.append(None)
    bad_csv = 0
    with open(csvf, newline="", encoding="utf-8", errors="strict") as f:
        rows = list(csv.reader(f))
    header = rows[0] if rows else []
    for row, rec in zip(rows[1:], out):
        if len(row) != len(header) or (rec is not None and row[header.index("text")] != rec["text"]):
            bad_csv += 1
    if len(rows) - 1 != len(out):
        bad_csv += abs(len(rows) - 1 - len(out))
    return out, bad_json, bad_csv


# One line of each form, and the record the monitor makes of it when it is whole.
clean = (run_sim("--noise", "1") +
         run_sim("--cycles", "3", "--noise", "1", "--replay",
                 os.path.join(os.path.dirname(__file__), "..", "replays", "windows.replay")) +
         run_sim("--seconds", "3.5", "--fault", "spi-error@3"))
lines = [l for l in clean.replace(b"\r", b"\n").split(b"\n") if l]
recs, _, _ = records_of(b"".join(l + b"\n\r\r" for l in lines))
forms = {}
for line, rec in zip(lines, recs):
    key = (rec["kind"], rec["channel"], rec["verdict"], b"  sample" in line)
    forms.setdefault(key, (line, rec))
forms = list(forms.values())

CHANGES = b"0123456789abcdef+-. \tx"


def variants(line, nxt):
    """(class, damaged bytes) for one line; `nxt` is another whole line, to run it into."""
    n = len(line)
    for i in range(n):
        yield "byte dropped", line[:i] + line[i + 1:]
        yield "byte doubled", line[:i + 1] + line[i:]
        for c in CHANGES:
            if c != line[i]:
                yield "byte changed", line[:i] + bytes([c]) + line[i + 1:]
        yield "NUL put in", line[:i] + b"\0" + line[i:]
        yield "NUL for a byte", line[:i] + b"\0" + line[i + 1:]
        bad = (b"\xff", b"\xc3\x28", b"\xe2\x82", b"\x80")[i % 4]
        yield "invalid UTF-8", line[:i] + bad + line[i:]
    for i in range(1, n):
        yield "cut short", line[:i]
    for i in range(1, n + 1):
        yield "run together", line[:i] + nxt


table = collections.OrderedDict()


def tally(cls):
    return table.setdefault(cls, collections.Counter())


def judge(cls, original, rec, damaged):
    t = tally(cls)
    t["lines"] += 1
    if rec is None:
        return  # counted as invalid JSON
    t["kind " + rec["kind"]] += 1
    same = all(rec[k] == original[k] for k in VALUES)
    if rec["kind"] == "report" and rec["verdict"] == "in-range" and not same:
        # What no reader of single lines can tell: the damage made another line the board
        # prints, byte for byte (AIN0 and AIN1 differ in one letter, their windows overlap), or
        # a value at an exact rounding tie printed the other way (the same sample).
        if all(rec[k] == original[k] for k in VALUES if k != "channel"):
            t["another channel's report, the board's values"] += 1
        elif (all(rec[k] == original[k] for k in ("channel", "kind", "verdict", "sample_dec"))
              and all(abs((rec[k] or 0) - (original[k] or 0)) <= 1.000001e-4
                      for k in ("ohm", "degc", "volt"))):
            t["last digit at a rounding tie"] += 1
        else:
            t["WRONG in-range report"] += 1
            if len(failures) < 20:
                fail(f"{cls}: {damaged!r} recorded as an in-range report: "
                     f"{ {k: rec[k] for k in VALUES} }")
    elif rec["kind"] in ("report", "error") and not same:
        t["an error line with another value"] += 1
    if rec["kind"] == "garbled":
        if any(rec[k] is not None for k in VALUES[2:]):
            fail(f"{cls}: a garbled record with values: {rec}")
    elif not table_only and not (rec["kind"] in ("report", "error") or same):
        fail(f"{cls}: {damaged!r} recorded as {rec['kind']}, not garbled")


batch = []
for k, (line, rec) in enumerate(forms):
    nxt = forms[(k + 1) % len(forms)][0]
    for cls, damaged in variants(line, nxt):
        if damaged != line and b"\n" not in damaged and b"\r" not in damaged:
            batch.append((cls, rec, damaged))
got, bad_json, bad_csv = records_of(b"".join(d + b"\n\r\r" for _, _, d in batch))
if len(got) != len(batch):
    fail(f"{len(batch)} damaged lines gave {len(got)} records")
for (cls, rec, damaged), r in zip(batch, got):
    judge(cls, rec, r, damaged)

# A recording that ends in the middle of a line, after a whole one.
for line, rec in forms:
    for cut in (len(line) // 2, len(line)):
        got_end, bj, bc = records_of(forms[0][0] + b"\n\r" + line[:cut])
        bad_json, bad_csv = bad_json + bj, bad_csv + bc
        if len(got_end) != 2:
            fail(f"end of source after {line[:cut]!r}: {len(got_end)} records")
            continue
        judge("ends inside a line", rec, got_end[1], line[:cut])


def long_line(megabytes):
    """A line of `megabytes` MB of report text without a line end, through a pipe, then a
    whole report: its records are read as they come. Returns the monitor's peak memory in kB,
    read while it waits for more input after the report."""
    # AddressSanitizer keeps freed blocks aside (256 MB by default) before reusing them, which
    # would read as the monitor's own growth; a small quarantine leaves the bound meaningful.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
    proc = subprocess.Popen([monitor, "--jsonl", "-", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    report = next(line for line, rec in forms if rec["kind"] == "report")
    piece = report * 8
    total = megabytes * 1000 * 1000

    def feed():
        sent = 0
        try:
            while sent < total:
                proc.stdin.write(piece)
                sent += len(piece)
            proc.stdin.write(b"\n\r" + report + b"\n\r")
            proc.stdin.flush()
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    kinds = collections.Counter()
    bad = 0
    peak = 0
    for raw in proc.stdout:
        try:
            rec = json.loads(raw)
            kinds[rec["kind"]] += 1
        except ValueError:
            bad += 1
            continue
        if rec["kind"] == "report":
            with open(f"/proc/{proc.pid}/status") as status:
                peak = int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))
            break
    writer.join()
    proc.stdin.close()
    proc.stdout.read()
    status = proc.wait()
    t = tally(f"a {megabytes} MB line")
    t["lines"] = 1
    t["invalid JSON"] += bad
    for k, v in kinds.items():
        t[f"records {k}"] = v
    if status != 0:
        fail(f"the {megabytes} MB line: the monitor ended with status {status}")
    if not peak:
        fail(f"the {megabytes} MB line: the whole report after it was not recorded")
    return peak


peak = long_line(100)
tally("a 100 MB line")["peak memory kB"] = peak
if bad_json:
    fail(f"{bad_json} records are not valid JSON")
if bad_csv:
    fail(f"{bad_csv} CSV rows do not read back as the records")
for cls, t in table.items():
    if cls.endswith("MB line") and t["invalid JSON"]:
        fail(f"{cls}: {t['invalid JSON']} records are not valid JSON")

print(f"{len(forms)} forms; invalid JSON {bad_json}, CSV rows not read back {bad_csv}")
for cls, t in table.items():
    parts = [f"{k} {v}" for k, v in sorted(t.items()) if k != "lines"]
    print(f"{cls:20} {t['lines']:6} lines: " + ", ".join(parts))
if peak > 64 * 1024:
    fail(f"the 100 MB line took {peak} kB")
if table_only:
    sys.exit(0)
for f in failures:
    print("FAIL:", f)
if failures:
    print("the run's files are in", work)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
