"""rtdprobe-monitor on recordings of healthy and faulty boards, committed with the records an
earlier monitor made of them: every record is the same (but for the host's time and the fields
added since), in JSON and in CSV, read back with Python's json and csv modules.

    recordings.py MONITOR WORKDIR
"""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile

monitor, work = sys.argv[1:3]
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recordings")
os.makedirs(work, exist_ok=True)
work = tempfile.mkdtemp(prefix="recordings-", dir=work)
# Fields a record has gained since the recordings' records were made.
NEW = {"time", "board_s"}
failures = []

for name in sorted(f[:-4] for f in os.listdir(here) if f.endswith(".txt")):
    src = os.path.join(here, name + ".txt")
    jsonl, csvf = os.path.join(work, name + ".jsonl"), os.path.join(work, name + ".csv")
    subprocess.run([monitor, "--jsonl", jsonl, "--csv", csvf, src], check=True)
    want = [json.loads(l) for l in open(os.path.join(here, name + ".jsonl"), encoding="ascii")]
    got = [json.loads(l) for l in open(jsonl, encoding="ascii")]
    with open(csvf, newline="", encoding="ascii") as f:
        rows = list(csv.DictReader(f))
    if len(got) != len(want) or len(rows) != len(want):
        failures.append(f"{name}: {len(got)} records, {len(rows)} CSV rows, {len(want)} wanted")
        continue
    for i, (w, g, row) in enumerate(zip(want, got, rows), 1):
        trimmed = {k: v for k, v in g.items() if k not in NEW}
        if trimmed != w:
            failures.append(f"{name} record {i}: {trimmed} != {w}")
        # The CSV row is the same record: empty fields for JSON's nulls, numbers as printed.
        read = {k: (float(v) if isinstance(g.get(k), (int, float)) and v else v or None)
                for k, v in row.items()}
        if set(read) != set(g) or any(read[k] != g[k] for k in g):
            failures.append(f"{name} CSV row {i}: {row} != {g}")
    print(f"{name}: {len(got)} records as before")

for f in failures[:20]:
    print("FAIL:", f)
if failures:
    print("the run's files are in", work)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
