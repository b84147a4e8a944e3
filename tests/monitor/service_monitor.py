"""rtdprobe-monitor as a service that runs for months, fed a live line through a pipe at the
test's own pace (the simulator's recorded bytes, so nothing waits on a board's real time).

    service_monitor.py SIM MONITOR WORKDIR CASE

CASE is one of:
  rotate   --csv and --jsonl named by a seconds field over a few seconds: the union of the
           files is the recording of a monitor beside it that does not rotate, each record in
           the file its time stamp names, each CSV file with one header; --local-time names
           them by the zone's clock
  hup      SIGHUP after logrotate's rename, and SIGHUP alone: the records before it in the
           renamed file, those after in the new one, none lost or twice
  moved    the record file removed, then renamed, under the monitor: said once each time,
           the file made again at its name, every record after it there
  kill     the monitor SIGKILLed at many moments of a fast line and started again each time:
           every file holds whole records only; --sync calls fdatasync at its period
  full     a file that cannot be written (the file-size limit, as a full disk): said once
           with the reason, the other file and the reading go on, the file retried and
           written again, the missed records counted, exit status 4
  stop     SIGTERM and SIGINT while the monitor is blocked writing into a pipe nobody reads,
           and SIGTERM with the broker away: it ends within a second, saying what it could
           not write and what waits in the spool
  notify   under systemd's notification protocol (a socket of the test's as NOTIFY_SOCKET):
           READY=1 first, STATUS= lines, WATCHDOG=1 at half of WATCHDOG_USEC while lines
           come and none while the line is silent, STOPPING=1 at the end; the unit in
           docs/ is Type=notify with a watchdog and passes systemd-analyze verify
  discovery  --mqtt-discovery against a real mosquitto: one retained sensor config a channel
           under the prefix, read back with mosquitto_sub and checked field by field against
           Home Assistant's MQTT sensor schema, its value_template rendered by Jinja2 on a
           record the board's topic carried
  metrics  --metrics on 127.0.0.1 by default: promtool accepts the page, and Debian's
           prometheus, scraping it, answers a query for the PT100 value the board reported;
           promtool accepts the README's scrape config and alert rules
"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sim, monitor, work, case = sys.argv[1:5]
os.makedirs(work, exist_ok=True)
work = tempfile.mkdtemp(prefix=f"service-{case}-", dir=work)
failures = []
# Deadlines for a machine loaded by other tests, reached only when something is wrong.
PATIENCE = 30


def fail(text):
    failures.append(text)


def check(cond, text):
    if not cond:
        fail(text)
    return cond


def board_lines(cycles=2):
    """The simulator's serial lines, as the monitor cuts them, each with its line ending."""
    out = subprocess.run([sim, "--cycles", str(cycles), "--noise", "2"], capture_output=True,
                         check=True).stdout
    return [l + b"\n" for l in re.split(rb"[\r\n]+", out) if l]


class Live:
    """A monitor reading a pipe the test writes the board's lines into."""

    def __init__(self, *args, env=None, stdout=subprocess.DEVNULL, preexec_fn=None):
        self.err_path = os.path.join(work, "stderr%d" % time.monotonic_ns())
        self.err = open(self.err_path, "w+b")
        self.proc = subprocess.Popen([monitor, *args, "-"], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=self.err, env=env, preexec_fn=preexec_fn)

    def feed(self, lines):
        self.proc.stdin.write(b"".join(lines))
        self.proc.stdin.flush()

    def end(self):
        self.proc.stdin.close()
        return self.wait()

    def wait(self, timeout=PATIENCE):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("the monitor did not end")
            status = None
        return status

    def stderr(self):
        self.err.flush()
        return open(self.err_path, encoding="utf-8", errors="replace").read()


def wait_for(cond, what, timeout=PATIENCE):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(0.01)
    fail("timed out waiting for " + what)
    return False


def jsonl_records(path):
    out = []
    data = open(path, "rb").read()
    if data and not data.endswith(b"\n"):
        fail(f"{path} ends in a cut record: {data[-60:]!r}")
    for line in data.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            fail(f"{path}: not a whole record: {line[:80]!r}")
    return out


CSV_HEADER = "time,board_s,cycle,channel,kind,verdict,ohm,degc,volt,sample_dec,sample_hex,text"


def csv_rows(path):
    """(time, cycle, text) of each record; the header checked once at the top."""
    data = open(path, encoding="ascii").read()
    if data and not data.endswith("\n"):
        fail(f"{path} ends in a cut record: {data[-60:]!r}")
    lines = data.splitlines()
    check(lines[:1] == [CSV_HEADER], f"{path}: no header first: {lines[:1]}")
    check(CSV_HEADER not in lines[1:], f"{path}: a header inside the file")
    rows = []
    for line in lines[1:]:
        fields = line.split(",", 11)
        if not check(len(fields) == 12, f"{path}: not a whole record: {line!r}"):
            continue
        text = fields[11]
        if text.startswith('"'):
            text = text[1:-1].replace('""', '"')
        rows.append((fields[0], int(fields[2]), text))
    return rows


def keys(records):
    return [(r["time"], r["cycle"], r["text"]) for r in records]


def lines_count(path):
    try:
        return open(path, "rb").read().count(b"\n")
    except FileNotFoundError:
        return 0


def rotate():
    lines = board_lines(3)
    d = os.path.join(work, "rot")
    os.makedirs(d)
    a = Live("--csv", os.path.join(d, "%H%M%S.csv"), "--jsonl", os.path.join(work, "all.jsonl"))
    b = Live("--jsonl", os.path.join(d, "%H%M%S.jsonl"), "--csv", os.path.join(work, "all.csv"))
    # Local time: a zone five and a half hours east of UTC names the files.
    local = os.path.join(work, "local")
    os.makedirs(local)
    c = Live("--local-time", "--jsonl", os.path.join(local, "%H%M.jsonl"),
             env=dict(os.environ, TZ="IST-05:30"))
    # About 3.5 s, a batch of three every 0.1 s: records in four or five seconds.
    for i in range(0, len(lines), 3):
        for m in (a, b, c):
            m.feed(lines[i:i + 3])
        time.sleep(0.1)
    check(a.end() == 0 and b.end() == 0 and c.end() == 0,
          "the monitors failed: " + a.stderr() + b.stderr() + c.stderr())
    for f in os.listdir(local):
        for r in jsonl_records(os.path.join(local, f)):
            utc = int(r["time"][11:13]) * 60 + int(r["time"][14:16])
            there = (utc + 330) % 1440
            check(f == "%02d%02d.jsonl" % (there // 60, there % 60),
                  f"a record of {r['time']} UTC in {f} with --local-time at UTC+05:30")
    csv_files = sorted(f for f in os.listdir(d) if f.endswith(".csv"))
    jsonl_files = sorted(f for f in os.listdir(d) if f.endswith(".jsonl"))
    check(len(csv_files) >= 3 and len(jsonl_files) >= 3,
          f"fewer files than seconds: {csv_files} {jsonl_files}")
    rows = []
    for f in csv_files:
        got = csv_rows(os.path.join(d, f))
        check(got, f"{f} has no record")
        for t, _, _ in got:
            check(t[11:19].replace(":", "") == f[:6], f"a record of {t} in {f}")
        rows += got
    whole = keys(jsonl_records(os.path.join(work, "all.jsonl")))
    check(len(whole) == len(lines), f"{len(whole)} records unrotated, {len(lines)} lines fed")
    check(rows == whole, f"the rotated CSV files ({len(rows)} records) are not the unrotated "
          f"recording ({len(whole)})")
    records = []
    for f in jsonl_files:
        got = jsonl_records(os.path.join(d, f))
        for r in got:
            check(r["time"][11:19].replace(":", "") == f[:6], f"a record of {r['time']} in {f}")
        records += got
    check(keys(records) == csv_rows(os.path.join(work, "all.csv")),
          "the rotated JSON-lines files are not the unrotated recording")
    check(a.stderr() == "" and b.stderr() == "", "messages: " + a.stderr() + b.stderr())


def hup():
    lines = board_lines(1)
    path = os.path.join(work, "board.jsonl")
    m = Live("--jsonl", path)
    third = len(lines) // 3
    m.feed(lines[:third])
    wait_for(lambda: lines_count(path) == third, "the first records")
    os.rename(path, path + ".1")  # logrotate's rename, then its postrotate
    m.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: os.path.exists(path), "the file made again at its name")
    m.feed(lines[third:2 * third])
    wait_for(lambda: lines_count(path) == third, "the records after the signal")
    m.proc.send_signal(signal.SIGHUP)  # no rename: the same file goes on
    time.sleep(0.1)
    m.feed(lines[2 * third:])
    check(m.end() == 0, "the monitor failed: " + m.stderr())
    old, new = jsonl_records(path + ".1"), jsonl_records(path)
    check(len(old) == third, f"{len(old)} records in the renamed file, {third} before SIGHUP")
    check([r["text"] for r in old + new] == [l.rstrip(b"\n").decode("latin-1") for l in lines],
          "the two files are not the line's records once each, in order")


def moved():
    lines = board_lines(1)
    path = os.path.join(work, "board.csv")
    m = Live("--csv", path)
    part = len(lines) // 3
    m.feed(lines[:part])
    wait_for(lambda: lines_count(path) == 1 + part, "the first records")
    os.remove(path)
    wait_for(lambda: "removed or renamed" in m.stderr(), "the removal said")
    m.feed(lines[part:2 * part])
    wait_for(lambda: lines_count(path) == 1 + part, "the records after the removal")
    os.rename(path, path + ".old")
    wait_for(lambda: m.stderr().count("removed or renamed") == 2, "the rename said")
    m.feed(lines[2 * part:])
    check(m.end() == 0, "the monitor failed: " + m.stderr())
    check(m.stderr().count("removed or renamed") == 2, "not said once each: " + m.stderr())
    after = csv_rows(path + ".old") + csv_rows(path)
    check([t for _, _, t in after] == [l.rstrip(b"\n").decode("latin-1") for l in lines[part:]],
          f"records after the removal lost or doubled: {len(after)} of {len(lines) - part}")


def kill():
    lines = board_lines(2)
    csv, jsonl = os.path.join(work, "k.csv"), os.path.join(work, "k.jsonl")
    for round in range(12):
        m = Live("--csv", csv, "--jsonl", jsonl)
        deadline = time.monotonic() + 0.05 + 0.02 * round
        try:
            while time.monotonic() < deadline:
                m.feed(lines)
                time.sleep(0.002)
        except BrokenPipeError:
            pass
        m.proc.kill()
        m.proc.wait()
        for path in (csv, jsonl):
            data = open(path, "rb").read()
            check(data.endswith(b"\n"), f"round {round}: {path} ends in a cut record")
    records = jsonl_records(jsonl)
    check(len(csv_rows(csv)) > 1000 and len(records) > 1000,
          f"{len(records)} records in twelve rounds")
    # --sync: fdatasync at its period, seen by strace.
    strace = shutil.which("strace")
    if not strace:
        return
    trace = os.path.join(work, "strace")
    m = subprocess.Popen([strace, "-f", "-e", "trace=fdatasync", "-o", trace, monitor,
                          "--sync", "0.2", "--jsonl", jsonl, "-"], stdin=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    began = time.monotonic()
    for i in range(12):
        m.stdin.write(b"".join(lines[i * 10:i * 10 + 10]))
        m.stdin.flush()
        time.sleep(0.1)
    m.stdin.close()
    m.wait(timeout=PATIENCE)
    took = time.monotonic() - began
    syncs = open(trace).read().count("fdatasync(")
    # At its period, not at every write (120 records in 12 writes): bounded by the run's own
    # length, which a loaded machine or a sanitizer stretches.
    most = int(took / 0.2) + 2
    check(1 <= syncs <= min(most, 11),
          f"{syncs} fdatasync calls in {took:.1f} s at --sync 0.2 (1 to {min(most, 11)} due)")


def full():
    lines = board_lines(1)
    csv, jsonl = os.path.join(work, "f.csv"), os.path.join(work, "f.jsonl")
    # The file-size limit (bytes) a little above the JSON-lines file as it starts, so that
    # file fails in the first third of the run and the CSV file never.
    with open(jsonl, "w") as f:
        f.write('{"earlier":0}\n' * 1000)
    limit = os.path.getsize(jsonl) + 2000
    m = Live("--csv", csv, "--jsonl", jsonl,
             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                   (limit, resource.RLIM_INFINITY)))
    third = len(lines) // 3
    m.feed(lines[:third])
    wait_for(lambda: "cannot write" in m.stderr(), "the failure said")
    m.feed(lines[third:2 * third])
    wait_for(lambda: lines_count(csv) == 1 + 2 * third, "the CSV going on")
    resource.prlimit(m.proc.pid, resource.RLIMIT_FSIZE,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))  # space again
    wait_for(lambda: "writing again" in m.stderr(), "the retry", timeout=10)
    m.feed(lines[2 * third:])
    status = m.end()
    err = m.stderr()
    check(status == 4, f"exit status {status} after records were lost")
    check(err.count("cannot write: File too large") == 1, "the failure not said once: " + err)
    records = jsonl_records(jsonl)[1000:]
    missed = len(lines) - len(records)
    check(missed > 0, "nothing missed")
    check(f"{missed} records were not written in all" in err, f"{missed} missed, said: {err}")
    texts = [r["text"] for r in records]
    fed = [l.rstrip(b"\n").decode("latin-1") for l in lines]
    check(texts[-len(lines[2 * third:]):] == fed[2 * third:], "the records after the retry")
    check(len(csv_rows(csv)) == len(lines), "the CSV missed records")


def stop():
    lines = board_lines(1)
    for sig in (signal.SIGTERM, signal.SIGINT):
        read_end, write_end = os.pipe()  # nobody reads: the monitor's writes block
        m = Live("--jsonl", "-", stdout=write_end)
        os.close(write_end)
        m.feed(lines * 20)  # its JSON lines far more than a pipe holds
        time.sleep(0.3)
        check(m.proc.poll() is None, "the monitor ended before the signal")
        sent = time.monotonic()
        m.proc.send_signal(sig)
        try:
            m.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fail(f"{signal.Signals(sig).name}: the monitor still blocked after 5 s")
            m.proc.kill()
            m.proc.wait()
        took = time.monotonic() - sent
        check(took < 1.5, f"{signal.Signals(sig).name}: ended after {took:.2f} s")
        check(re.search(r"--jsonl: stdout: stopped with \d+ records not written", m.stderr()),
              "what was not written not said: " + m.stderr())
        os.close(read_end)
        try:
            m.proc.stdin.close()
        except BrokenPipeError:
            pass
    # A broker away: the records wait in the spool, the monitor does not wait for the broker.
    m = Live("--mqtt", f"mqtt://127.0.0.1:{free_port()}", "--mqtt-spool",
             os.path.join(work, "spool"))
    m.feed(lines)
    wait_for(lambda: "is away" in m.stderr(), "the broker said away")
    sent = time.monotonic()
    m.proc.send_signal(signal.SIGTERM)
    m.wait()
    took = time.monotonic() - sent
    check(took < 1.5, f"with the broker away: ended after {took:.2f} s")
    check(re.search(r"did not take \d+ records; they wait in ", m.stderr()),
          "what waits in the spool not said: " + m.stderr())


def notify():
    lines = board_lines(1)
    path = os.path.join(work, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.setblocking(False)
    got = []  # (seconds since the start, message)
    start = time.monotonic()

    def drain():
        while True:
            try:
                got.append((time.monotonic() - start, sock.recv(4096).decode()))
            except BlockingIOError:
                return

    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="400000")  # a ping each 0.2 s
    m = Live(env=env)

    def talk(seconds, at=0):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            m.feed(lines[at % len(lines):at % len(lines) + 1])
            at += 1
            time.sleep(0.05)
            drain()
        return at

    at = talk(1.5)
    silent_from = time.monotonic() - start
    until = time.monotonic() + 1.5
    while time.monotonic() < until:
        time.sleep(0.05)
        drain()
    silent_to = time.monotonic() - start
    talk(1.0, at)
    check(m.end() == 0, "the monitor failed: " + m.stderr())
    drain()
    messages = [text for _, text in got]
    check(messages and messages[0].startswith("READY=1\nSTATUS=0 records"),
          f"not READY=1 first: {messages[:1]}")
    # Seven pings are due while talking and none a little after the line goes quiet; the margins
    # leave room for a loaded machine that runs the suite sixteen tests at a time.
    pings = [t for t, text in got if text == "WATCHDOG=1"]
    check(len([t for t in pings if t < silent_from]) >= 2, f"too few pings while talking: {pings}")
    check(not [t for t in pings if silent_from + 0.65 < t < silent_to],
          f"pings while the line was silent from {silent_from:.2f} to {silent_to:.2f}: {pings}")
    check([t for t in pings if t > silent_to], f"no ping once the line talked again: {pings}")
    status = [text for text in messages if text.startswith("STATUS=") and "last report" in text]
    check(status and re.search(r"STATUS=\d+ records, last report pt100 \+\d+\.\d+ dC in-range",
                                status[0]), f"no status with the last report: {messages}")
    check(messages[-1] == "STOPPING=1", f"not STOPPING=1 last: {messages[-1:]}")
    # The unit that runs it so: systemd's own check of it, the monitor at its place.
    analyze = shutil.which("systemd-analyze")
    unit = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "rtdprobe-monitor@.service")
    text = open(unit).read()
    check("Type=notify" in text and "WatchdogSec=" in text, "the unit is not Type=notify")
    if analyze:
        os.makedirs(os.path.join(work, "unit"))
        with open(os.path.join(work, "unit", "rtdprobe-monitor@.service"), "w") as f:
            f.write(text.replace("/usr/local/bin/rtdprobe-monitor", os.path.abspath(monitor)))
        r = subprocess.run([analyze, "verify",
                            os.path.join(work, "unit", "rtdprobe-monitor@ttyUSB0.service")],
                           capture_output=True, text=True)
        check(r.returncode == 0 and not r.stderr.strip(), "systemd-analyze: " + r.stderr)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http_get(url):
    import urllib.request
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.read().decode()


def metrics():
    promtool, prometheus = shutil.which("promtool"), shutil.which("prometheus")
    if not (promtool and prometheus):
        print("skipped: prometheus is not installed (scripts/install-deps test)")
        sys.exit(77)
    lines = board_lines(1)
    port = free_port()
    m = Live("--metrics", str(port), "--jsonl", os.path.join(work, "m.jsonl"))
    m.feed(lines)
    url = f"http://127.0.0.1:{port}/metrics"

    def page():
        try:
            return http_get(url)
        except OSError:
            return ""

    wait_for(lambda: 'rtdprobe_value{board="stdin",channel="converter-temperature"' in page(),
             "the last channel on the page")
    text = page()
    listening = [l.split()[1] for l in open("/proc/net/tcp").read().splitlines()[1:]
                 if l.split()[3] == "0A"]
    check(f"0100007F:{port:04X}" in listening, f"not on 127.0.0.1 alone: {listening}")
    lint = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                          text=True)
    check(lint.returncode == 0, "promtool: " + lint.stdout + lint.stderr)
    pt100 = [json.loads(l) for l in open(os.path.join(work, "m.jsonl"))
             if '"channel":"pt100","kind":"report"' in l][-1]["degc"]
    for name in ("rtdprobe_records_total", "rtdprobe_garbled_lines_total",
                 "rtdprobe_monitor_start_time_seconds", "rtdprobe_value_timestamp_seconds",
                 'rtdprobe_value_board_seconds{board="stdin",channel="pt100"}',
                 'rtdprobe_reports_total{board="stdin",channel="supply",verdict="in-range"}',
                 'rtdprobe_records_not_written_total{board="stdin",output="jsonl"} 0'):
        check(name in text, f"{name} missing from the page")
    check(f'rtdprobe_records_total{{board="stdin"}} {len(lines)}' in text, "records counted")
    # A second monitor on that port: refused before it makes its file.
    other = os.path.join(work, "other.csv")
    r = subprocess.run([monitor, "--metrics", str(port), "--csv", other, "-"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(r.returncode == 2 and "Address already in use" in r.stderr
          and not os.path.exists(other), f"a port in use: {r.returncode} {r.stderr!r}")
    # Debian's prometheus scraping it, asked through its HTTP API.
    web = free_port()
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: rtdprobe\n"
                f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n")
    log = open(os.path.join(work, "prometheus.log"), "w")
    p = subprocess.Popen([prometheus, "--config.file", config, "--storage.tsdb.path",
                          os.path.join(work, "tsdb"), "--web.listen-address",
                          f"127.0.0.1:{web}"], stdout=log, stderr=log)
    query = (f"http://127.0.0.1:{web}/api/v1/query?query=" +
             "rtdprobe_value%7Bchannel%3D%22pt100%22%7D")
    answer = []

    def asked():
        try:
            result = json.loads(http_get(query))["data"]["result"]
        except (OSError, ValueError, KeyError):
            return False
        answer[:] = result
        return bool(result)

    try:
        wait_for(asked, "prometheus's answer")
    finally:
        p.terminate()
        p.wait(timeout=PATIENCE)
    if check(answer, "prometheus has no PT100 value"):
        metric, value = answer[0]["metric"], float(answer[0]["value"][1])
        check(metric.get("board") == "stdin" and metric.get("unit") == "degC"
              and metric.get("job") == "rtdprobe", f"labels: {metric}")
        check(value == pt100, f"prometheus says {value}, the board reported {pt100}")
    check(m.end() == 0, "the monitor failed: " + m.stderr())


def discovery():
    mosquitto = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
    sub = shutil.which("mosquitto_sub")
    if not (mosquitto and sub):
        print("skipped: mosquitto and mosquitto-clients are not installed")
        sys.exit(77)
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run([sub, "-p", str(port), "-t", "x", "-W", "1", "-C", "1",
                                         "-E"], capture_output=True).returncode == 0,
                 "the broker")
        version = subprocess.run([monitor, "--version"], capture_output=True,
                                 text=True).stdout.split()[-1]
        channels = {"pt100": "temperature", "extref": "voltage", "ain0": "voltage",
                    "ain1": "voltage", "supply": "voltage", "reference": "voltage",
                    "converter-temperature": "temperature"}
        for prefix, args in (("homeassistant", ["--mqtt-discovery"]),
                             ("ha_lab", ["--mqtt-discovery=ha_lab"])):
            board = "bench-" + prefix
            reader = subprocess.Popen([sub, "-p", str(port), "-t", f"lab/{board}/pt100", "-C",
                                       "1", "-W", str(PATIENCE)], stdout=subprocess.PIPE,
                                      text=True)
            time.sleep(0.2)
            m = Live("--mqtt", f"mqtt://127.0.0.1:{port}/lab", "--board", board, *args,
                     "--mqtt-spool", os.path.join(work, "spool"))
            m.feed(board_lines(1))
            record = json.loads(reader.communicate(timeout=PATIENCE)[0])
            check(m.end() == 0, "the monitor failed: " + m.stderr())
            got = subprocess.run([sub, "-p", str(port), "-t", f"{prefix}/#", "-v", "-W", "2",
                                  "-C", str(len(channels))], capture_output=True, text=True)
            configs = {}
            for line in got.stdout.splitlines():
                topic, payload = line.split(" ", 1)
                configs[topic] = json.loads(payload)
            devices = []
            for channel, device_class in channels.items():
                topic = f"{prefix}/sensor/{board.replace('.', '_')}_{channel}/config"
                c = configs.get(topic)
                if not check(c, f"no retained config at {topic}: {sorted(configs)}"):
                    continue
                unit = "\u00b0C" if device_class == "temperature" else "V"
                field = "degc" if device_class == "temperature" else "volt"
                expect = {"device_class": device_class, "unit_of_measurement": unit,
                          "state_topic": f"lab/{board}/{channel}", "state_class": "measurement",
                          "availability_topic": f"lab/{board}/status",
                          "payload_available": "online", "payload_not_available": "offline",
                          "value_template": "{{ value_json.%s }}" % field}
                for key, value in expect.items():
                    check(c.get(key) == value, f"{topic}: {key} {c.get(key)!r}, not {value!r}")
                check(isinstance(c.get("name"), str) and c["name"], f"{topic}: no name")
                check(re.fullmatch(r"[A-Za-z0-9_-]+", c.get("unique_id", "")),
                      f"{topic}: unique_id {c.get('unique_id')!r}")
                d = c.get("device", {})
                check(d.get("sw_version") == version and d.get("identifiers")
                      and d.get("name") and d.get("manufacturer") and d.get("model"),
                      f"{topic}: device {d}")
                devices.append(json.dumps(d, sort_keys=True))
                if channel == "pt100":
                    try:
                        import jinja2
                    except ImportError:
                        continue
                    shown = jinja2.Environment().from_string(c["value_template"]).render(
                        value_json=record)
                    check(float(shown) == record["degc"],
                          f"the template shows {shown}, the record holds {record['degc']}")
            check(len(set(devices)) == 1, "not one device for the board's sensors")
            ids = [c.get("unique_id") for c in configs.values()]
            check(len(set(ids)) == len(ids), f"unique_ids repeat: {ids}")
    finally:
        broker.terminate()
        broker.wait(timeout=PATIENCE)


cases = {"rotate": rotate, "hup": hup, "moved": moved, "kill": kill, "full": full,
         "stop": stop, "notify": notify, "metrics": metrics, "discovery": discovery}
cases[case]()
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("PASS")
