"""rtdprobe-monitor --mqtt against a real mosquitto broker on a free port of localhost, read
back with mosquitto_sub.

    mqtt_monitor.py SIM MONITOR WORKDIR CASE

CASE is one of:
  publish      a simulated run: one message per record, in order, the record's JSON object
               on PREFIX/BOARD/CHANNEL or PREFIX/BOARD/event, the retained status online
               while the monitor runs and offline after; the prefix and board from the URL
               and --board, or by default from the source; with --check, --csv and --jsonl
  will         the monitor killed: the broker's last will turns the status offline; the
               monitor stopped (SIGTERM) on a live line: offline from the monitor itself
  screen       on a terminal, the live view says when the broker is away and what waits
  outage       the broker stopped for several seconds while a board's lines come in, then
               started again: the monitor says so once each way and nothing is lost; then
               frozen and killed (a crash, nothing saved), with records sent and never
               acknowledged: they go again to the broker started anew
  start        bad URLs, board names and files, and an unknown host: exit 2 with the reason;
               a broker down at the start: the monitor records on, its queue keeps the newest
               records and counts what it dropped, and it delivers them once the broker is up
  end          the broker away with the retries far apart (--mqtt-backoff 20-20, further than
               the monitor waits at the end for a broker that takes nothing), back as the
               recording ends: the monitor tries again at once and delivers all it queued
  clash        two monitors with one board name: the broker keeps closing one's connection for
               the other's; they say so, and a monitor beside them with its own name does not
  credentials  a broker with a password file behind TLS: delivered with the right user,
               password and CA; refused (exit 2) otherwise; the password never printed
  spool        a live line, the broker stopped and the monitor killed (SIGKILL) meanwhile,
               twice: each next monitor hands on what the last left in its spool, first and
               in order; nothing is missing at a persistent subscriber
  recording    a recording longer than the queue with the broker down: the monitor waits for
               it, drops nothing, and delivers every record once it is up
  poison       a broker that drops the connection on one record too large for it: the record
               is set aside in the rejects file, said once with the likely cause, and every
               other record is delivered in order

Exits 77 (skipped) when the broker or its clients are not installed.
"""
import collections
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty

sim, monitor, work, case = sys.argv[1:5]
# A directory of this run's own: the same case may run twice at once (two ctest runs on one
# build tree), and neither may remove or overwrite the other's broker, reader or records.
work = tempfile.mkdtemp(prefix=f"mqtt-{case}-", dir=work)
os.chmod(work, 0o755)
# The monitors' spools in this run's directory, not the user's.
os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
os.environ.pop("STATE_DIRECTORY", None)

MOSQUITTO = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin:/sbin")
SUB, PUB = shutil.which("mosquitto_sub"), shutil.which("mosquitto_pub")
if not (MOSQUITTO and SUB and PUB):
    print("skipped: mosquitto and mosquitto-clients are not installed (scripts/install-deps test)")
    sys.exit(77)

failures = []
started = []
# Waits are on conditions; their deadlines are for a machine loaded by many other tests and
# are reached only when something is wrong.
PATIENCE = 60


def fail(text):
    failures.append(text)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hold_port(port=0):
    """A socket bound to `port` of localhost and not listening: a connection to it is refused,
    as to a broker that is down, and no other test's broker can bind it meanwhile."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past its own broker's TIME_WAITs
    s.bind(("127.0.0.1", port))
    return s


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    fail(f"gave up waiting for {what}")
    return False


class Broker:
    """A mosquitto of the test's own, anonymous on `port`; `second` is the configuration of a
    second listener on `port2` (its own settings: TLS, a password file)."""

    def __init__(self, name, second="", general=""):
        self.held = [hold_port(), hold_port()]
        self.port, self.port2 = (s.getsockname()[1] for s in self.held)
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        # Run as root, mosquitto would take another user, who cannot read the test's files.
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(self.conf, "w") as f:
            f.write(f"user {user}\npersistence true\npersistence_location {self.dir}/\n{general}")
            if second:
                f.write("per_listener_settings true\n")
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
            if second:
                f.write(f"listener {self.port2} 127.0.0.1\n{second}")
        self.proc = None
        self.runs = 0

    def start(self):
        """Started, and listening on its own ports once it says it runs (a connection that
        succeeds could be another broker's)."""
        path = os.path.join(self.dir, f"broker{self.runs}.log")
        self.runs += 1
        for s in self.held:
            s.close()
        self.held = []
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=open(path, "w"),
                                     stderr=subprocess.STDOUT)
        started.append(self.proc)
        wait_for(lambda: "running" in open(path).read() or self.proc.poll() is not None,
                 PATIENCE, "the broker to listen")
        if self.proc.poll() is not None:
            fail(f"the broker ended at its start: {open(path).read()!r}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)  # it saves its persistence file as it ends
        self.proc.wait(timeout=PATIENCE)
        self.hold()

    def kill(self):
        """A crash: nothing saved."""
        self.proc.kill()
        self.proc.wait()
        self.hold()

    def hold(self):
        self.held = []
        for port in (self.port, self.port2):
            try:
                self.held.append(hold_port(port))
            except OSError:
                pass  # taken in the moment between: the broker's start will say so

    def url(self, path=""):
        return f"mqtt://127.0.0.1:{self.port}{path}"


class Subscriber:
    """mosquitto_sub on `topic` with QoS 1; `session` makes it a persistent session, kept by
    the broker across its restart and reconnected by mosquitto_sub itself."""

    def __init__(self, broker, topic, name="sub", session=False):
        self.path = os.path.join(work, name + ".out")
        args = [SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-F", "%t\t%p",
                "-t", topic,
                "-t", "ready/" + name]
        if session:
            args += ["-c", "-i", "rtdprobe-test-" + name]
        self.proc = subprocess.Popen(args, stdout=open(self.path, "w"), stderr=subprocess.DEVNULL)
        started.append(self.proc)
        mark = ["-h", "127.0.0.1", "-p", str(broker.port), "-t", "ready/" + name, "-m", "x"]
        # Subscribed once a message on its own topic comes through.
        wait_for(lambda: subprocess.run([PUB, *mark]).returncode == 0 and
                 any(t == "ready/" + name for t, _ in self.messages(all_=True)),
                 PATIENCE, "mosquitto_sub to subscribe")

    def messages(self, all_=False):
        out = []
        for line in open(self.path, encoding="utf-8"):
            topic, _, payload = line.rstrip("\n").partition("\t")
            if all_ or not topic.startswith("ready/"):
                out.append((topic, payload))
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def retained(broker, topic):
    """The retained message on `topic`, or None."""
    r = subprocess.run([SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-C", "1",
                        "-W", "5"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def sim_run(name, *args):
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        subprocess.run([sim, *args], stdout=out, check=True)
    return path


def records(path):
    return [line.rstrip("\n") for line in open(path, encoding="ascii")]


def topic_of(prefix, board, record):
    r = json.loads(record)
    level = r["channel"] if r["kind"] in ("report", "error") and r["channel"] else "event"
    return f"{prefix}/{board}/{level}"


def expect_records(sub, prefix, board, jsonl, what):
    """The subscriber got each record of `jsonl` once, in order, on its topic; and the status
    online then offline."""
    want = [(topic_of(prefix, board, r), r) for r in records(jsonl)]
    status = f"{prefix}/{board}/status"

    def board_messages():
        return [m for m in sub.messages() if m[0].startswith(f"{prefix}/{board}/")]

    # The monitor ends with "offline", after the broker took its last record.
    wait_for(lambda: (status, "offline") in board_messages(), PATIENCE,
             f"the offline status of {what}")
    got = [m for m in board_messages() if m[0] != status]
    if [p for t, p in board_messages() if t == status] != ["online", "offline"]:
        fail(f"{what}: status messages {[p for t, p in board_messages() if t == status]}")
    if got != want:
        fail(f"{what}: {len(got)} messages for {len(want)} records; first difference "
             f"{next(((g, w) for g, w in zip(got, want) if g != w), None)}")


def run_monitor(*args, stdin=None, timeout=PATIENCE):
    return subprocess.run([monitor, *args], capture_output=True, text=True, stdin=stdin,
                          timeout=timeout)


def case_publish():
    broker = Broker("broker")
    broker.start()
    run = sim_run("bench-3.txt", "--cycles", "1", "--noise", "2")
    sub = Subscriber(broker, "#")
    # URL and board given, with the other outputs; then all by default, on a file and on stdin.
    table = [
        (["--mqtt", broker.url("/lab/line-1/"), "--board", "probe 7", "--check",
          "--csv", os.path.join(work, "a.csv")], None, "lab/line-1", "probe 7"),
        (["--mqtt", broker.url()], None, "rtdprobe", "bench-3.txt"),
        (["--mqtt", broker.url("/x")], "-", "x", "stdin"),
    ]
    for n, (args, source, prefix, board) in enumerate(table):
        jsonl = os.path.join(work, f"r{n}.jsonl")
        stdin = open(run, "rb") if source == "-" else None
        r = run_monitor(*args, "--jsonl", jsonl, source or run, stdin=stdin)
        what = f"run {n} ({prefix}/{board})"
        want_out = "PASS: 1 whole cycle, every report in range\n" if "--check" in args else ""
        if r.returncode != 0 or r.stdout != want_out or r.stderr != "":
            fail(f"{what}: status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")
        expect_records(sub, prefix, board, jsonl, what)
        if retained(broker, f"{prefix}/{board}/status") != "offline":
            fail(f"{what}: the retained status is not offline after the run")
    if len(records(os.path.join(work, "r0.jsonl"))) < 35:
        fail("fewer records than a cycle has")


def case_will():
    broker = Broker("broker")
    broker.start()
    run = sim_run("run.txt", "--cycles", "1")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "-"],
                           stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    started.append(mon)
    mon.stdin.write(open(run, "rb").read()[:200])
    mon.stdin.flush()
    wait_for(lambda: retained(broker, "rtdprobe/b1/status") == "online", PATIENCE,
             "the status online while the monitor runs")
    mon.kill()  # no goodbye: the broker publishes the last will
    mon.wait()
    wait_for(lambda: retained(broker, "rtdprobe/b1/status") == "offline", PATIENCE,
             "the last will to set the status offline")

    # Stopped as a service is, while the line is still open: it says offline itself.
    sub = Subscriber(broker, "rtdprobe/b2/#")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b2", "-"],
                           stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started.append(mon)
    mon.stdin.write(open(run, encoding="latin-1").read()[:200])
    mon.stdin.flush()
    wait_for(lambda: ("rtdprobe/b2/status", "online") in sub.messages(), PATIENCE,
             "b2 online")
    mon.send_signal(signal.SIGTERM)
    mon.wait(timeout=PATIENCE)
    err = mon.stderr.read()
    if mon.returncode != 0 or err:
        fail(f"stopped with SIGTERM: status {mon.returncode}, stderr {err!r}")
    wait_for(lambda: ("rtdprobe/b2/status", "offline") in sub.messages(), PATIENCE,
             "b2 offline")
    events = [t.rsplit("/", 1)[1] for t, _ in sub.messages()]
    if events[0] != "status" or events[-1] != "status" or "event" not in events:
        fail(f"b2's messages: {events}")


def case_screen():
    broker = Broker("broker")
    broker.start()
    master, slave = pty.openpty()
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "-"],
                           stdin=subprocess.PIPE, stdout=slave, stderr=subprocess.DEVNULL)
    started.append(mon)
    os.close(slave)
    screen = b""

    def refresh(predicate, seconds):
        """The first whole refresh of the screen that `predicate` takes, or None."""
        nonlocal screen
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                screen += os.read(master, 65536)
            refreshes = screen.split(b"\x1b[H")
            if len(refreshes) > 2:
                screen = b"\x1b[H" + refreshes[-1]
                if predicate(refreshes[-2]):
                    return refreshes[-2]
        return None

    mon.stdin.write(b"POWER ON\n")
    mon.stdin.flush()
    # Once the broker has the monitor's "online", every refresh drawn after says it is up.
    wait_for(lambda: retained(broker, "rtdprobe/b1/status") == "online", PATIENCE,
             "the monitor to connect")
    while select.select([master], [], [], 0)[0]:
        os.read(master, 65536)
    up = refresh(lambda r: b"rtdprobe-monitor" in r, PATIENCE)
    if up is None or b"BROKER AWAY" in up:
        fail(f"the view while the broker is up: {up!r}")
    broker.stop()
    for _ in range(3):
        mon.stdin.write(b"Measurement temperature:\n\r\r")
        mon.stdin.flush()
    if refresh(lambda r: b"BROKER AWAY, 3 records queued" in r, PATIENCE) is None:
        fail(f"the view does not say the broker is away: {screen[-400:]!r}")
    mon.kill()
    mon.wait()
    os.close(master)


def case_outage():
    broker = Broker("broker")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#", session=True)
    run = sim_run("run.txt", "--cycles", "2", "--noise", "2")
    lines = open(run, "rb").read().split(b"\n")
    jsonl = os.path.join(work, "r.jsonl")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl,
                            "-"], stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=False)
    started.append(mon)

    def send(part):
        # A board's line, a little faster than the real one.
        for line in part:
            mon.stdin.write(line + b"\n")
            mon.stdin.flush()
            time.sleep(0.02)

    part = len(lines) // 4
    send(lines[:part])
    broker.stop()
    send(lines[part:2 * part])  # about 1 s of lines while the broker is away
    time.sleep(3)
    broker.start()
    send(lines[2 * part:3 * part])
    # A broker that crashes loses what it took and had not yet passed on: wait for the
    # subscriber to have everything so far. Then, frozen, the broker takes the monitor's bytes
    # into its socket and acknowledges nothing.
    # The monitor may still be reading the last lines: until the count of its records holds.
    so_far, before = len(records(jsonl)), -1
    while so_far != before and not failures:
        wait_for(lambda: len({p for t, p in sub.messages() if not t.endswith("/status")}) >=
                 so_far, PATIENCE, "the subscriber to catch up before the crash")
        so_far, before = len(records(jsonl)), so_far
    broker.proc.send_signal(signal.SIGSTOP)
    send(lines[3 * part:3 * part + 10])
    time.sleep(0.3)
    broker.kill()
    broker.start()
    send(lines[3 * part + 10:])
    mon.stdin.close()
    mon.wait(timeout=2 * PATIENCE)
    err = mon.stderr.read().decode()
    if mon.returncode != 0:
        fail(f"monitor status {mon.returncode}")
    where = re.escape(f"127.0.0.1:{broker.port}")
    away_and_back = (rf"rtdprobe-monitor: broker {where} went away; recording on, the records "
                     rf"wait in the queue until it is back\n"
                     rf"(rtdprobe-monitor: broker {where} has \d+ records still to take; "
                     rf"waiting \(Ctrl-C again to stop\)\n)?"
                     rf"rtdprobe-monitor: broker {where} is back; \d+ records were waiting\n")
    if not re.fullmatch(away_and_back * 2, err):
        fail(f"stderr: {err!r}")
    want = records(jsonl)
    wait_for(lambda: len({p for t, p in sub.messages() if not t.endswith("/status")}) >= len(want),
             PATIENCE, "the records after the restart")
    got = [p for t, p in sub.messages() if not t.endswith("/status")]
    missing = [r for r in want if r not in got]
    duplicates = len(got) - len(set(got))
    print(f"outage: {len(want)} records, {len(missing)} missing, {duplicates} duplicated "
          "(QoS 1 may repeat)")
    if missing:
        fail(f"{len(missing)} records lost across the restart, the first {missing[0]}")
    if len(want) < 60:
        fail(f"only {len(want)} records")


def case_start():
    run = sim_run("run.txt", "--cycles", "1")
    pw = os.path.join(work, "empty-password")
    open(pw, "w").close()
    nothing = f"mqtt://127.0.0.1:{free_port()}"
    bad = [
        (["--mqtt", "http://127.0.0.1"], "not an mqtt:// or mqtts:// URL"),
        (["--mqtt", ""], "not an mqtt:// or mqtts:// URL"),
        (["--mqtt", "mqtt://"], "no host"),
        (["--mqtt", "mqtt://127.0.0.1:0"], "port 0 is not 1 to 65535"),
        (["--mqtt", "mqtt://127.0.0.1:65536"], "port 65536 is not 1 to 65535"),
        (["--mqtt", "mqtt://127.0.0.1:18x3"], "port 18x3 is not 1 to 65535"),
        (["--mqtt", "mqtt://[::1"], "closing ]"),
        (["--mqtt", "mqtt://rtd:secret@127.0.0.1"], "no user or password in the URL"),
        (["--mqtt", "mqtt://127.0.0.1/lab/+"], "is not topic levels"),
        (["--mqtt", "mqtt://127.0.0.1/lab//x"], "is not topic levels"),
        (["--mqtt", "mqtt://127.0.0.1/$SYS"], "is not topic levels"),
        (["--mqtt", "mqtt://no-such-host.invalid"], "cannot find the broker's host"),
        (["--mqtt", nothing, "--board", "a/b"], "has a /, + or #"),
        (["--mqtt", nothing, "--board", "a+"], "has a /, + or #"),
        (["--mqtt", nothing, "--board", "#"], "has a /, + or #"),
        (["--mqtt", nothing, "--board", "tab\there"], "control characters"),
        (["--mqtt", nothing, "--board", ""], "an empty board name"),
        (["--mqtt", nothing, "--mqtt-user", "u", "--mqtt-password-file", pw], "no password"),
        (["--mqtt", nothing, "--mqtt-user", "u", "--mqtt-password-file", pw + "-none"],
         "No such file"),
        (["--mqtt", nothing, "--mqtt-cafile", run], "needs an mqtts://"),
        (["--board", "b1"], "--board requires --mqtt"),
    ]
    for args, words in bad:
        r = run_monitor(*args, run)
        if r.returncode != 2 or words not in r.stderr:
            fail(f"{args}: status {r.returncode}, stderr {r.stderr!r}, wanted {words!r}")
    # A source whose file name cannot be a board names the option that can.
    odd = os.path.join(work, "run+1.txt")
    shutil.copy(run, odd)
    r = run_monitor("--mqtt", nothing, odd)
    if r.returncode != 2 or "name the board with --board" not in r.stderr:
        fail(f"default name run+1.txt: status {r.returncode}, stderr {r.stderr!r}")

    # The broker down at the start: the recording goes on, the queue keeps the newest ten, and
    # the broker started a moment later takes them. A persistent subscriber, its session made
    # before, gets them once it is back.
    broker = Broker("broker")
    broker.start()
    Subscriber(broker, "rtdprobe/#", session=True).stop()
    broker.stop()
    jsonl = os.path.join(work, "r.jsonl")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl,
                            "--mqtt-queue", "10", run], stderr=subprocess.PIPE, text=True)
    started.append(mon)
    wait_for(lambda: os.path.exists(jsonl) and len(open(jsonl).readlines()) >= 35, PATIENCE,
             "the recording with the broker down")
    broker.start()
    mon.wait(timeout=2 * PATIENCE)  # its next retry may come 30 s after the broker is up
    err = mon.stderr.read()
    n = len(records(jsonl))
    where = re.escape(f"127.0.0.1:{broker.port}")
    wanted = (rf"rtdprobe-monitor: broker {where} is away \(Connection refused\); recording on, "
              rf"the records wait in the queue until it is back\n"
              rf"rtdprobe-monitor: broker {where} queue full at 10 records: the oldest waiting "
              rf"records are dropped\n"
              rf"(rtdprobe-monitor: broker {where} has 10 records still to take; waiting "
              rf"\(Ctrl-C again to stop\)\n)?"
              rf"rtdprobe-monitor: broker {where} is back; 10 records were waiting, {n - 10} "
              rf"dropped from the full queue\n"
              rf"rtdprobe-monitor: broker {where} missed {n - 10} records in all, dropped from "
              rf"the full queue\n")
    if mon.returncode != 5 or not re.fullmatch(wanted, err):
        fail(f"broker down at the start: status {mon.returncode}, stderr {err!r}")
    sub = Subscriber(broker, "rtdprobe/#", session=True)
    want = records(jsonl)[-10:]
    wait_for(lambda: len([m for m in sub.messages() if not m[0].endswith("/status")]) >= 10,
             PATIENCE,
             "the ten newest records")
    got = [p for t, p in sub.messages() if not t.endswith("/status")]
    if got != want:
        fail(f"the queue delivered {len(got)} records, not the ten newest: {got[:1]}")


def case_end():
    broker = Broker("broker")
    # Until the broker runs, its port takes each connection and closes it unanswered, which
    # the monitor counts as a broker away; the test counts its attempts.
    door = broker.held[0]
    door.listen(8)
    run = sim_run("run.txt", "--cycles", "1")
    jsonl = os.path.join(work, "r.jsonl")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl,
                            "--mqtt-backoff", "20-20", "-"], stdin=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    started.append(mon)
    mon.stdin.write("".join(open(run, encoding="latin-1").readlines()[:12]))
    mon.stdin.flush()
    # The first attempt; the next would be 20 s on, longer than the monitor waits at the end
    # for a broker that takes nothing (10 s).
    if select.select([door], [], [], PATIENCE)[0]:
        door.accept()[0].close()
    else:
        fail("no connection attempt")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#")
    mon.stdin.close()  # the recording ends
    mon.wait(timeout=2 * PATIENCE)
    err = mon.stderr.read()
    if mon.returncode != 0 or "did not take" in err or "is back; " not in err:
        fail(f"status {mon.returncode}, stderr {err!r}")
    expect_records(sub, "rtdprobe", "b1", jsonl, "the records queued while the broker was away")


def case_clash():
    broker = Broker("broker")
    broker.start()
    mons = []
    for n, board in enumerate(["b1", "b1", "b2"]):
        err = os.path.join(work, f"m{n}.err")
        # Spools of their own, as on two machines (on one, the second is refused the spool).
        mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", board,
                                "--mqtt-spool", os.path.join(work, f"spool{n}"), "-"],
                               stdin=subprocess.PIPE, stderr=open(err, "w"))
        started.append(mon)
        mon.stdin.write(b"POWER ON\n")
        mon.stdin.flush()
        mons.append((mon, err))
    words = ("keeps closing the connection right after taking it: is another client connected "
             "as rtdprobe-monitor:rtdprobe/b1 (a second monitor with board name b1)?")
    wait_for(lambda: all(words in open(err).read() for _, err in mons[:2]), PATIENCE,
             "both monitors named b1 to say another takes their connection")
    for mon, _ in mons:
        mon.kill()
        mon.wait()
    if open(mons[2][1]).read():
        fail(f"the monitor named b2 said {open(mons[2][1]).read()!r}")


def make_tls(d):
    """A CA and a certificate for localhost that it signed."""
    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=rtdprobe test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
        "server.key", "-out", "server.csr")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt")


def case_credentials():
    if not shutil.which("openssl"):
        print("skipped: openssl is not installed")
        sys.exit(77)
    d = os.path.join(work, "keys")
    os.makedirs(d)
    make_tls(d)
    secret = "rtd-7f3c9"
    passwd = os.path.join(d, "passwd")
    with open(passwd, "w") as f:
        f.write(f"rtd:{secret}\n")
    subprocess.run(["mosquitto_passwd", "-U", passwd], check=True)  # hashes the file in place
    # The monitor on a listener with TLS and passwords, the test's reader on the anonymous one.
    broker = Broker("broker", second=f"cafile {d}/ca.crt\ncertfile {d}/server.crt\n"
                                     f"keyfile {d}/server.key\nallow_anonymous false\n"
                                     f"password_file {passwd}\n")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#")
    run = sim_run("run.txt", "--cycles", "1")
    good, wrong = os.path.join(d, "good-pw"), os.path.join(d, "wrong-pw")
    open(good, "w").write(secret + "\n")
    open(wrong, "w").write("not-" + secret + "\n")
    ca = ["--mqtt-cafile", os.path.join(d, "ca.crt")]
    table = [
        ("right user, password and CA", ["--mqtt-user", "rtd", "--mqtt-password-file", good, *ca],
         0, ""),
        ("wrong password", ["--mqtt-user", "rtd", "--mqtt-password-file", wrong, *ca], 2,
         "refused the connection"),
        ("no user", ca, 2, "refused the connection"),
        ("the system's CAs", ["--mqtt-user", "rtd", "--mqtt-password-file", good], 2, "TLS"),
    ]
    for what, args, status, words in table:
        jsonl = os.path.join(work, "r.jsonl")
        if os.path.exists(jsonl):
            os.unlink(jsonl)
        r = run_monitor("--mqtt", f"mqtts://localhost:{broker.port2}", "--board", "b1",
                        "--jsonl", jsonl, *args, run)
        if r.returncode != status or words not in r.stderr:
            fail(f"{what}: status {r.returncode}, stderr {r.stderr!r}, wanted {words!r}")
        if secret in r.stdout + r.stderr:
            fail(f"{what}: the password was printed")
        if status == 0:
            expect_records(sub, "rtdprobe", "b1", jsonl, what)


def settled(path, pause=0.3):
    """The number of records in `path` once it has stopped growing."""
    n, before = -1, -2
    while n != before:
        before = n
        time.sleep(pause)
        n = len(records(path)) if os.path.exists(path) else 0
    return n


def board_payloads(sub, board):
    return [p for t, p in sub.messages()
            if t.startswith(f"rtdprobe/{board}/") and not t.endswith("/status")]


def in_order(want, got):
    """Whether `want` is `got` without some repeats: each record in its place, in order.
    (Two records may be alike: the same line read in the same millisecond.)"""
    it = iter(got)
    return all(any(g == w for g in it) for w in want)


def case_spool():
    broker = Broker("broker")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#", session=True)
    lines = open(sim_run("run.txt", "--cycles", "30", "--noise", "2"), "rb").read().split(b"\n")
    # A board's line on a pseudo-terminal that the test holds open, so that what is sent while
    # no monitor reads waits for the next.
    master, slave = pty.openpty()
    tty.setraw(slave)
    port = os.ttyname(slave)
    jsonl = os.path.join(work, "r.jsonl")
    args = [monitor, "--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl, port]

    def send(part):
        for line in part:  # 200 lines a second
            os.write(master, line + b"\n")
            time.sleep(0.005)

    def start(n):
        mon = subprocess.Popen(args, stderr=open(os.path.join(work, f"m{n}.err"), "w"))
        started.append(mon)
        return mon

    def left_by_the_last(n):
        m = re.search(r"--mqtt-spool .*b1\.spool: (\d+) records an earlier run left go first\n",
                      open(os.path.join(work, f"m{n}.err")).read())
        return int(m.group(1)) if m else 0

    # Twice: the broker stopped while the line goes on, the monitor killed meanwhile, the
    # broker back and a new monitor started on the line.
    at, left = 0, []
    for n in range(2):
        mon = start(n)
        wait_for(lambda: retained(broker, "rtdprobe/b1/status") == "online", PATIENCE,
                 f"monitor {n} to connect")
        if n > 0:
            left.append(left_by_the_last(n))
        send(lines[at:at + 150])
        # The subscriber's own leg caught up first: a broker stopped with a backlog for it
        # hands that on again when it is back, which would count against the monitor.
        settled(jsonl)
        so_far = records(jsonl)
        wait_for(lambda: not collections.Counter(so_far) -
                 collections.Counter(board_payloads(sub, "b1")), PATIENCE,
                 f"the subscriber to have monitor {n}'s records before the outage")
        broker.stop()
        send(lines[at + 150:at + 450])  # 1.5 s of lines while the broker is away
        at += 450
        settled(jsonl)
        mon.kill()  # the queue's records only in the spool now
        mon.wait()
        broker.start()
    mon = start(2)
    send(lines[at:])
    settled(jsonl)
    mon.send_signal(signal.SIGTERM)
    mon.wait(timeout=PATIENCE)
    left.append(left_by_the_last(2))
    if mon.returncode != 0 or not all(left):
        fail(f"the last monitor: status {mon.returncode}, records found in the spool {left}, "
             f"stderr {open(os.path.join(work, 'm2.err')).read()!r}")
    want = records(jsonl)
    wait_for(lambda: not collections.Counter(want) - collections.Counter(board_payloads(sub, "b1")),
             PATIENCE, "every record at the subscriber")
    got = board_payloads(sub, "b1")
    missing = list((collections.Counter(want) - collections.Counter(got)).elements())
    duplicates = len(got) - len(want) + len(missing)
    print(f"spool: {len(want)} records, {' and '.join(map(str, left))} left in the spool by "
          f"the two monitors killed, {len(missing)} missing, {duplicates} duplicated (what was in "
          "flight when the broker stopped)")
    if missing:
        fail(f"{len(missing)} records missing, the first {missing[0]}")
    # QoS 1 repeats at most what was in flight (20) each time the broker went.
    if duplicates > 2 * 20:
        fail(f"{duplicates} records duplicated")
    if not in_order(want, got):
        fail("the records did not arrive in the order of the line")
    os.close(master)
    os.close(slave)


def case_recording():
    # Unlimited queues for the subscriber, so the broker keeps every record for it.
    broker = Broker("broker", general="max_queued_messages 0\n")
    broker.start()
    Subscriber(broker, "rtdprobe/#", session=True).stop()
    broker.stop()
    # Over 20,000 records, the default queue: a cycle repeated.
    run = os.path.join(work, "long.txt")
    with open(run, "wb") as f:
        f.write(open(sim_run("one.txt", "--cycles", "1"), "rb").read() * 620)
    jsonl = os.path.join(work, "r.jsonl")
    err_path = os.path.join(work, "mon.err")
    mon = subprocess.Popen([monitor, "--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl,
                            "--mqtt-backoff", "0.5", run], stderr=open(err_path, "w"))
    started.append(mon)
    wait_for(lambda: "the recording waits for it" in open(err_path).read(), PATIENCE,
             "the monitor to wait for the broker")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#", session=True)
    mon.wait(timeout=2 * PATIENCE)
    err = open(err_path).read()
    want = records(jsonl)
    where = re.escape(f"127.0.0.1:{broker.port}")
    wanted = (rf"rtdprobe-monitor: broker {where} is away \(Connection refused\); recording on, "
              rf"the records wait in the queue until it is back\n"
              rf"rtdprobe-monitor: broker {where} is away and the queue full at 20000 records: "
              rf"the recording waits for it\n"
              rf"rtdprobe-monitor: broker {where} is back; 20000 records were waiting\n")
    if mon.returncode != 0 or not re.fullmatch(wanted, err) or len(want) <= 20000:
        fail(f"status {mon.returncode}, {len(want)} records, stderr {err!r}")
    wait_for(lambda: len(board_payloads(sub, "b1")) >= len(want), PATIENCE,
             "every record at the subscriber")
    got = board_payloads(sub, "b1")
    if got != want:
        fail(f"{len(got)} messages for {len(want)} records")


def case_poison():
    broker = Broker("broker", general="max_packet_size 1200\n")
    broker.start()
    sub = Subscriber(broker, "rtdprobe/#")
    # A line of bytes that each print as \xHH: a message of over 2 KB, among ordinary ones.
    lines = open(sim_run("run.txt", "--cycles", "1"), "rb").read().split(b"\n")
    run = os.path.join(work, "poison.txt")
    with open(run, "wb") as f:
        f.write(b"\n".join(lines[:10] + [b"\x80" * 500] + lines[10:]))
    jsonl = os.path.join(work, "r.jsonl")
    spool = os.path.join(work, "spool")
    r = run_monitor("--mqtt", broker.url(), "--board", "b1", "--jsonl", jsonl, "--mqtt-spool",
                    spool, "--mqtt-backoff", "0.1", run)
    want = records(jsonl)
    poison = [x for x in want if len(x) > 1200]
    rejects = os.path.join(spool, "rtdprobe%2Fb1.rejects")
    where = re.escape(f"127.0.0.1:{broker.port}")
    # Once it went away with records in flight; then, the record sent alone, said only once.
    wanted = (rf"rtdprobe-monitor: broker {where} went away; recording on, the records wait in "
              rf"the queue until it is back\n"
              rf"rtdprobe-monitor: broker {where} is back; \d+ records were waiting\n"
              rf"rtdprobe-monitor: broker {where} dropped the connection on one record 3 times "
              rf"in a row \(\d+ bytes on rtdprobe/b1/event\): set aside in {re.escape(rejects)}, "
              rf"the others go on. Does the broker limit the packet size \(max_packet_size\) or "
              rf"refuse the topic \(its ACL, a client limit\)\?\n"
              rf"rtdprobe-monitor: broker {where} refused 1 records in all, set aside in "
              rf"{re.escape(rejects)}\n")
    if r.returncode != 5 or not re.fullmatch(wanted, r.stderr) or len(poison) != 1:
        fail(f"status {r.returncode}, stderr {r.stderr!r}")
    if not os.path.exists(rejects) or open(rejects).read() != f"rtdprobe/b1/event\t{poison[0]}\n":
        fail("the rejects file does not hold the refused record")
    others = [x for x in want if x not in poison]
    wait_for(lambda: in_order(others, board_payloads(sub, "b1")), PATIENCE, "the other records")
    got = board_payloads(sub, "b1")
    # Sent again are at most those in flight (20) when the broker dropped the connection.
    if not in_order(others, got) or len(got) > len(others) + 20:
        fail(f"{len(got)} messages for {len(others)} records")


try:
    {"spool": case_spool, "recording": case_recording, "poison": case_poison,
     "publish": case_publish, "will": case_will, "screen": case_screen, "outage": case_outage, "start": case_start,
     "end": case_end, "clash": case_clash, "credentials": case_credentials}[case]()
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
for f in failures:
    print("FAIL:", f)
if failures:
    print("the run's broker logs and records are in", work)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
