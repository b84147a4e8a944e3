"""rtdprobe-monitor on the simulator's pseudo-terminal, as on a board's USB-serial adapter.

    pty_monitor.py SIM MONITOR WORKDIR CASE

CASE is one of:
  check    a healthy board passes the check; the records are the simulator's lines, in order
  ends     a run of one cycle on the terminal: when the simulator closes it, the check gives
           its verdict on the cycle and the recording monitor stops, both on their own
  absent   no converter: the headers come, no report; the check names every channel
  replug   a USB adapter pulled out and plugged in again while the board runs (a socat relay
           between the simulator's terminal and the path the monitor opens, killed and
           restarted under another name, the system's port list stood in for by a file): the
           monitor waits for the adapter by its identity, not by its old path, which another
           program takes meanwhile, and records on
  restart  the monitor killed in the middle of the run and started again on the same
           terminal and files: the records go on after the last whole line
  scenario a scenario judged on the live port, by the wall clock from POWER ON: its text typed
           to the board, what it expects met, the one the board breaks named (status 11)
  screen   on a terminal, the live view: values, then the adapter gone and the board
           stalled; on the board's own terminal, its close in the view's last refresh
  exclusive  one reader per port: a second monitor and picocom (under a pseudo-terminal of
           its own, as a person runs it) cannot take the port the monitor reads, and the
           monitor refuses a port that picocom, a program in exclusive mode or the owner of a
           live lock file holds, naming it; a stale lock file or a killed monitor's exclusive
           mode does not stop it; what the first monitor records is the board's every line
  plot     --plot on a live port: the picture is redrawn at least once a cycle as the board
           runs, and whenever it is read it is a whole picture

The board runs at ten times the wall clock's pace (--speed 10), a cycle in 2.7 s: none of this
is about the pace itself, which sim.pty.pyserial_session sees at the board's own.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sim, monitor, work, case = sys.argv[1:5]
# A directory of this run's own: two runs of one case at once must not share their files.
os.makedirs(work, exist_ok=True)
work = tempfile.mkdtemp(prefix=f"pty-{case}-", dir=work)
failures = []
started = []


def profile():
    """What the tools know of the firmware: its modes in cycle order, their names."""
    return json.loads(subprocess.run([sim, "--profile"], check=True, capture_output=True,
                                     text=True).stdout)


def fail(text):
    failures.append(text)


def start_sim(*args):
    """A simulated board on a pseudo-terminal; returns the process and the port's path."""
    out = open(os.path.join(work, "sim%d.out" % len(started)), "wb")
    proc = subprocess.Popen([sim, "--pty", "--speed", "10", *args], stdout=out, stderr=subprocess.PIPE, text=True)
    started.append(proc)
    line = proc.stderr.readline()
    match = re.search(r"serial port (\S+)", line)
    if not match:
        sys.exit(f"FAIL: no port named on stderr: {line!r}")
    return proc, out.name, match.group(1)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def board_lines(path):
    """The serial bytes cut as the monitor cuts them: at line feeds and carriage returns."""
    data = open(path, "rb").read().decode("latin-1")
    return [line for line in re.split(r"[\r\n]", data) if line]


def records(path):
    out = []
    for line in open(path, encoding="ascii"):
        if not line.endswith("\n"):
            fail(f"a record not written whole: {line!r}")
            continue
        out.append(json.loads(line))
    return out


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    fail(f"gave up waiting for {what}")
    return False


def count_records(path):
    try:
        return sum(1 for _ in open(path))
    except FileNotFoundError:
        return 0


def case_check():
    proc, out, port = start_sim("--noise", "2")
    jsonl = os.path.join(work, "r.jsonl")
    r = subprocess.run([monitor, "--check", "--jsonl", jsonl, port], capture_output=True,
                       text=True, timeout=120)
    stop(proc)
    if r.returncode != 0 or r.stdout != "PASS: 1 whole cycle, every report in range\n":
        fail(f"status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")
    got = [rec["text"] for rec in records(jsonl)]
    want = board_lines(out)
    # The monitor stops at the header that closes the cycle; the board went on a little.
    if got != want[:len(got)]:
        fail(f"records differ from the board's lines: {got[:3]} ... / {want[:3]} ...")
    if len(got) < 35 or got[-1] != "Measurement temperature:":
        fail(f"{len(got)} records, the last {got[-1:]!r}")


def case_ends():
    jsonl = os.path.join(work, "r.jsonl")
    for args, want in ((["--check"], "PASS: 1 whole cycle, every report in range\n"),
                       (["--jsonl", jsonl], "")):
        proc, out, port = start_sim("--cycles", "1")
        try:
            r = subprocess.run([monitor, *args, port], capture_output=True, text=True,
                               timeout=60)
        except subprocess.TimeoutExpired:
            fail(f"{args}: the monitor did not end when the simulator closed its terminal")
            continue
        finally:
            stop(proc)
        if r.returncode != 0 or r.stdout != want or not re.fullmatch(
                rf"rtdprobe-monitor: {re.escape(port)} closed \(hung up\): the end of the "
                rf"source\n", r.stderr):
            fail(f"{args}: status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")
    # Every line of the run recorded, the last cycle's last report included.
    got = [rec["text"] for rec in records(jsonl)]
    if got != board_lines(out):
        fail(f"records differ from the board's lines: {got[-2:]} / {board_lines(out)[-2:]}")


def case_scenario():
    # Wall seconds after POWER ON: the board's own times are ten times these.
    scenario = os.path.join(work, "live.scn")
    with open(scenario, "w") as f:
        f.write('at 0.5 type "rs"\n'
                'expect by 0.5 serial "Measurement temperature:"\n'
                'expect from 0.3 to 1.8 report pt100 24.9 25.1\n'
                'expect from 0.3 to 1.8 verdict pt100 in-range\n'
                'expect from 0.3 to 1.5 no serial "Ohm"\n'
                'expect by 5 serial "Internal temperature"\n')
    report = os.path.join(work, "live.xml")
    proc, out, port = start_sim("--cycles", "1")
    try:
        r = subprocess.run([monitor, "--scenario", scenario, "--keep-going", "--junit", report,
                            port], capture_output=True, text=True, timeout=60)
    finally:
        stop(proc)
    sim_err = proc.stderr.read()
    if r.returncode != 11:
        fail(f"status {r.returncode}: {r.stderr}")
    if not re.search(rf"{re.escape(scenario)}:5: expected no \"Ohm\" from 0.3 s to 1.5 s; saw it "
                     r"at 0\.\d+ s in \"\\t\d+\.\d+ Ohm", r.stderr):
        fail(f"no message for line 5: {r.stderr}")
    if "expectations: 4 met, 1 failed" not in r.stderr:
        fail(f"not 4 met and 1 failed: {r.stderr}")
    if "pty: 2 characters typed" not in sim_err:
        fail(f"the typed text did not reach the board: {sim_err}")
    import xml.etree.ElementTree as ET
    cases = ET.parse(report).getroot().findall("testsuite/testcase")
    if len(cases) != 5 or [c.find("failure") is not None for c in cases] != [
            False, False, False, True, False]:
        fail(f"JUnit cases: {[(c.get('name'), c.find('failure')) for c in cases]}")


def case_absent():
    proc, _, port = start_sim("--fault", "absent")
    r = subprocess.run([monitor, "--check", port], capture_output=True, text=True, timeout=120)
    stop(proc)
    want = "".join(f"FAIL cycle 1: {m['name']}: no report\n" for m in profile()["modes"])
    if r.returncode != 1 or r.stdout != want:
        fail(f"status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")


def relay(board_port, link):
    proc = subprocess.Popen(["socat", f"PTY,link={link},rawer", f"OPEN:{board_port},rawer"],
                            stderr=subprocess.DEVNULL)
    started.append(proc)
    wait_for(lambda: os.path.exists(link), 10, "socat's terminal")
    return proc


def write_ports(listing, entries):
    """The system's port list as the monitor reads it in this test: identity, tab, path."""
    with open(listing + ".new", "w") as f:
        f.writelines(f"{identity}\t{path}\n" for identity, path in entries)
    os.replace(listing + ".new", listing)


def case_replug():
    board, out, port = start_sim()
    identity = "usb 0403:6001 serial RTD0001"
    first, second = os.path.join(work, "ttyUSB0"), os.path.join(work, "ttyUSB1")
    listing = os.path.join(work, "ports")
    write_ports(listing, [(identity, first), ("usb 067b:2303", "/dev/null")])
    adapter = relay(port, first)
    jsonl = os.path.join(work, "r.jsonl")
    env = dict(os.environ, RTDPROBE_MONITOR_PORTS=listing)
    mon = subprocess.Popen([monitor, "--jsonl", jsonl, first], stderr=subprocess.PIPE, text=True,
                           env=env)
    started.append(mon)
    wait_for(lambda: count_records(jsonl) >= 4, 20, "the first reports")
    write_ports(listing, [("usb 067b:2303", "/dev/null")])  # unplugged: off the list
    stop(adapter)
    # Another program gets the old path meanwhile, as the system hands a freed number on.
    # Its loop ends with the terminal: once socat is gone the next echo fails.
    intruder = subprocess.Popen(["socat", f"PTY,link={first},rawer",
                                 "SYSTEM:while echo INTRUDER; do sleep 0.1; done"],
                                stderr=subprocess.DEVNULL)
    started.append(intruder)
    wait_for(lambda: os.path.exists(first), 10, "the other program's terminal")
    time.sleep(1.5)
    before = count_records(jsonl)
    adapter = relay(port, second)  # plugged in again, under the next name
    write_ports(listing, [(identity, second), ("usb 067b:2303", "/dev/null")])
    wait_for(lambda: count_records(jsonl) >= before + 3, 20, "reports after the replug")
    stop(mon)
    stop(intruder)
    stop(adapter)
    stop(board)
    err = mon.stderr.read()
    if mon.returncode != 0:
        fail(f"monitor status {mon.returncode}")
    if not re.fullmatch(rf"rtdprobe-monitor: {re.escape(first)} went away \(hung up\); waiting "
                        rf"for {identity} to come back\nrtdprobe-monitor: {identity} is back at "
                        rf"{re.escape(second)}\n"
                        rf"(rtdprobe-monitor: {re.escape(second)} went away .*\n)?", err):
        fail(f"stderr: {err!r}")
    # The board ran on through the gap (one power-on). Lines that straddle the gap may come
    # mangled and are kept as such; every whole line is the board's, in the board's order.
    got = [rec for rec in records(jsonl)]
    if any("INTRUDER" in rec["text"] for rec in got):
        fail("the other program's bytes were recorded")
    texts = [rec["text"] for rec in got if rec["kind"] != "garbled"]
    want = board_lines(out)
    at = 0
    for t in texts:
        while at < len(want) and want[at] != t:
            at += 1
        if at == len(want):
            fail(f"record {t!r} is not the board's next line")
            break
        at += 1
    if sum(rec["kind"] == "power-on" for rec in got) != 1:
        fail("the board restarted")


def case_restart():
    board, out, port = start_sim()
    csv, jsonl = os.path.join(work, "r.csv"), os.path.join(work, "r.jsonl")
    args = [monitor, "--csv", csv, "--jsonl", jsonl, port]
    first = subprocess.Popen(args, stderr=subprocess.PIPE)
    started.append(first)
    wait_for(lambda: count_records(jsonl) >= 4, 20, "the first reports")
    first.kill()  # no chance to tidy up
    first.wait()
    with open(jsonl, "a") as f:
        f.write('{"time":"2026-12-2')  # as if killed in the middle of a record
    n = count_records(jsonl)
    second = subprocess.Popen(args, stderr=subprocess.PIPE)
    started.append(second)
    wait_for(lambda: count_records(jsonl) >= n + 2, 20, "reports of the second monitor")
    stop(second)
    stop(board)
    got = records(jsonl)
    texts = [rec["text"] for rec in got]
    want = board_lines(out)
    # The first monitor's records, then the second's, both runs of the board's own lines.
    if texts[0] != "POWER ON" or sum(t == "POWER ON" for t in texts) != 1:
        fail(f"records {texts[:3]}")
    for t in texts:
        if t not in want:
            fail(f"record {t!r} is not a line of the board")
    rows = open(csv).read().splitlines()
    if rows[0].split(",")[0] != "time" or sum(r.startswith("time,") for r in rows) != 1:
        fail("the CSV header is not written once")
    if len(rows) != len(got) + 1:
        fail(f"{len(rows)} CSV rows for {len(got)} JSON records")


def case_screen():
    board, _, port = start_sim()
    # On an adapter the monitor waits for when it goes (see replug).
    identity, link = "usb 0403:6001 serial RTD0001", os.path.join(work, "ttyUSB0")
    listing = os.path.join(work, "ports")
    write_ports(listing, [(identity, link)])
    adapter = relay(port, link)
    master, slave = pty.openpty()
    mon = subprocess.Popen([monitor, link], stdout=slave, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, RTDPROBE_MONITOR_PORTS=listing))
    started.append(mon)
    os.close(slave)
    screen = b""

    def screen_shows(wants, seconds, when):
        # A read can end inside a refresh: only a refresh followed by the next one is whole.
        nonlocal screen
        deadline = time.monotonic() + seconds
        whole = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.1)
            closed = False
            if ready:
                try:
                    screen += os.read(master, 65536)
                except OSError:
                    closed = True
            refreshes = screen.split(b"\x1b[H")
            if closed:  # the monitor ended: its last refresh is whole
                whole = refreshes[-1]
                break
            if len(refreshes) > 2:
                whole = refreshes[-2]
                screen = b"\x1b[H" + refreshes[-1]
                if all(want in whole for want in wants):
                    return
        missing = [want for want in wants if want not in whole]
        if missing:
            fail(f"{missing!r} not on the screen {when}: {whole!r}")

    # The first report comes about 1.5 board seconds after the port is opened.
    screen_shows((b"PT100 temperature  +24.9764 dC", b"in-range", b"since start      min",
                  b"last line", b"Supply voltage"), 8, "while the board runs")
    write_ports(listing, [])
    stop(adapter)
    screen = b""
    screen_shows((b"PORT GONE", b"STALLED: last line"), 8, "after the adapter was pulled out")
    stop(mon)
    stop(board)
    os.close(master)

    # On the board's own pseudo-terminal, which does not come back: the last refresh says
    # so and the monitor ends.
    board, _, port = start_sim()
    master, slave = pty.openpty()
    mon = subprocess.Popen([monitor, port], stdout=slave, stderr=subprocess.DEVNULL)
    started.append(mon)
    os.close(slave)
    screen = b""
    screen_shows((b"PT100 temperature  +24.9764 dC",), 8, "while the board runs")
    stop(board)
    screen_shows((b"PORT CLOSED, the end", b"PT100 temperature  +24.9764 dC"), 8,
                 "after the board stopped")
    try:
        mon.wait(timeout=5)
    except subprocess.TimeoutExpired:
        fail("the monitor did not end when the board's terminal closed")
    os.close(master)


def lock_file(port):
    folder = next(d for d in ("/run/lock", "/var/lock") if os.path.isdir(d))
    return os.path.join(folder, "LCK.." + os.path.realpath(port)[len("/dev/"):].replace("/", "_"))


def picocom(port):
    """picocom on `port` under a pseudo-terminal of its own; returns its pid and terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("picocom", ["picocom", "-q", "-b", "115200", port])
    return pid, fd


def screen_of(fd, seconds):
    out = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            out += data
    return out.decode(errors="replace")


def refused(port, pattern, when):
    r = subprocess.run([monitor, "--timeout", "3", port], capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 2 or not re.fullmatch(
            rf"rtdprobe-monitor: {re.escape(port)}: cannot open: {pattern}\n", r.stderr):
        fail(f"{when}: status {r.returncode}, stderr {r.stderr!r}")


def case_exclusive():
    board, out, port = start_sim()
    lock = lock_file(port)
    jsonl = os.path.join(work, "r.jsonl")
    first = subprocess.Popen([monitor, "--jsonl", jsonl, port], stderr=subprocess.PIPE)
    started.append(first)
    wait_for(lambda: count_records(jsonl) >= 3, 20, "the first reports")
    refused(port, rf"held by rtdprobe-monitor \(pid {first.pid}\), lock file {re.escape(lock)}",
            "a second monitor")
    pid, fd = picocom(port)
    said = screen_of(fd, 5)
    done, status = os.waitpid(pid, os.WNOHANG)
    if not done:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        fail("picocom took the port the monitor reads")
    elif os.WEXITSTATUS(status) == 0 or "cannot lock" not in said:
        fail(f"picocom beside the monitor: status {status:#x}, {said!r}")
    os.close(fd)
    n = count_records(jsonl)
    wait_for(lambda: count_records(jsonl) >= n + 2, 20, "reports after picocom gave up")
    stop(first)
    if os.path.exists(lock):
        fail("the lock file is left behind")
    texts = [rec["text"] for rec in records(jsonl)]
    if texts != board_lines(out)[:len(texts)]:
        fail(f"the monitor's records are not the board's lines: {texts[:4]} ...")

    # picocom holds the port: its lock is flock on the device.
    pid, fd = picocom(port)
    wait_for(lambda: f" {pid} " in open("/proc/locks").read(), 10, "picocom's lock")
    refused(port, rf"locked by picocom \(pid {pid}\)", "beside picocom")
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    # A program in exclusive mode, without a lock of any kind.
    held = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.ioctl(held, termios.TIOCEXCL)
    refused(port, rf"held in exclusive mode by python3 \(pid {os.getpid()}\)",
            "beside a program in exclusive mode")
    os.close(held)
    # A live process's lock file; a dead one's is replaced.
    owner = subprocess.Popen(["sleep", "60"])
    started.append(owner)
    with open(lock, "w") as f:
        f.write("%10d\n" % owner.pid)
    refused(port, rf"held by sleep \(pid {owner.pid}\), lock file {re.escape(lock)}",
            "beside a lock file")
    owner.kill()
    owner.wait()
    # And a monitor killed while it held the port leaves the next one free to take it.
    second = subprocess.Popen([monitor, "--jsonl", jsonl, port], stderr=subprocess.PIPE)
    started.append(second)
    n = count_records(jsonl)
    wait_for(lambda: count_records(jsonl) >= n + 1, 20, "reports over a stale lock file")
    second.kill()
    second.wait()
    third = subprocess.run([monitor, "--timeout", "3", "--jsonl", jsonl, port],
                           capture_output=True, text=True, timeout=30)
    if third.returncode != 0 or third.stderr:
        fail(f"after a killed monitor: status {third.returncode}, {third.stderr!r}")
    stop(board)
    if os.path.exists(lock):
        os.unlink(lock)  # the killed monitor's


def case_plot():
    board, _, port = start_sim()
    svg = os.path.join(work, "live.svg")
    mon = subprocess.Popen([monitor, "--plot", svg, port], stderr=subprocess.PIPE, text=True)
    started.append(mon)
    cycle = profile()["cycle_seconds"] / 10  # at --speed 10
    pictures, torn = set(), 0
    deadline = time.monotonic() + 4 * cycle
    while time.monotonic() < deadline:
        try:
            text = open(svg).read()
            pictures.add(os.stat(svg).st_ino)
            torn += bool(text) and not text.rstrip().endswith("</svg>")
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    stop(mon)
    stop(board)
    # The empty file made when the plot was opened does not count.
    if len(pictures) < 4:
        fail(f"{len(pictures)} pictures in four cycles")
    if torn:
        fail(f"{torn} reads of the picture found it half written")
    if os.path.exists(svg + ".tmp"):
        fail("a picture left under its temporary name")
    if mon.returncode != 0 or mon.stderr.read():
        fail(f"monitor status {mon.returncode}")


try:
    {"plot": case_plot, "exclusive": case_exclusive, "check": case_check, "ends": case_ends, "absent": case_absent, "replug": case_replug,
     "restart": case_restart, "screen": case_screen, "scenario": case_scenario}[case]()
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
for f in failures:
    print("FAIL:", f)
if failures:
    print("the run's files are in", work)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
