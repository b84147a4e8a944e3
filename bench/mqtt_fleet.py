#!/usr/bin/env python3
"""A fleet of simulated boards, each with its own rtdprobe-monitor, publishing into one
mosquitto broker on localhost; one mosquitto_sub takes everything. Prints the records a second
the broker delivered and what is missing or duplicated against the monitors' own records.

    bench/mqtt_fleet.py [--boards 50] [--cycles 20] [--live SECONDS] [--build build/host]

By default each board's serial bytes are simulated first (--cycles each) and its monitor reads
them as a recording, as fast as the broker takes them: the throughput of monitors, broker and
subscriber. With --live, each board runs in real time on a pseudo-terminal for SECONDS and its
monitor reads the terminal as a serial port: a fleet as deployed, with the delay from a
record's time stamp to its arrival at the subscriber.
"""
import argparse
import calendar
import collections
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boards", type=int, default=50)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--live", type=float, default=0)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "host"))
    args = ap.parse_args()
    sim = os.path.join(args.build, "tools", "sim", "rtdprobe-sim")
    monitor = os.path.join(args.build, "tools", "monitor", "rtdprobe-monitor")
    broker_bin = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin")
    sub_bin, pub_bin = shutil.which("mosquitto_sub"), shutil.which("mosquitto_pub")
    if not (broker_bin and sub_bin and pub_bin):
        sys.exit("needs mosquitto and mosquitto-clients: scripts/install-deps test")
    work = tempfile.mkdtemp(prefix="rtdprobe-fleet-")
    os.chmod(work, 0o755)
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        # No limit on the messages queued for the one subscriber that takes the whole fleet.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
    procs = []
    try:
        broker = subprocess.Popen([broker_bin, "-c", conf], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.append(broker)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False

        if not wait_until(listening, 10):
            sys.exit("the broker did not start")
        received = os.path.join(work, "received.txt")
        sub = subprocess.Popen([sub_bin, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
                                "fleet/#", "-F", "%U\t%t\t%p"], stdout=open(received, "w"))
        procs.append(sub)

        def count_received():
            with open(received, "rb") as f:
                return f.read().count(b"\n")

        def subscribed():
            subprocess.run([pub_bin, "-h", "127.0.0.1", "-p", str(port), "-t", "fleet/ready",
                            "-m", "x"])
            return count_received() > 0

        if not wait_until(subscribed, 10):
            sys.exit("mosquitto_sub did not subscribe")
        base = count_received()

        names = [f"board-{i:03d}" for i in range(args.boards)]
        sources = {}
        sims = []
        if args.live:
            for i, name in enumerate(names):
                p = subprocess.Popen([sim, "--pty", "--seconds", str(args.live), "--noise", "2",
                                      "--seed", str(i + 1)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
                procs.append(p)
                sims.append(p)
                m = re.search(r"serial port (\S+)", p.stderr.readline())
                if not m:
                    sys.exit("a simulated board named no port")
                sources[name] = m.group(1)
        else:
            for i, name in enumerate(names):
                path = os.path.join(work, name + ".txt")
                with open(path, "wb") as out:
                    subprocess.run([sim, "--cycles", str(args.cycles), "--noise", "2", "--seed",
                                    str(i + 1)], stdout=out, check=True)
                sources[name] = path

        t0 = time.monotonic()
        usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        monitors = []
        for name in names:
            cmd = [monitor, "--mqtt", f"mqtt://127.0.0.1:{port}/fleet", "--board", name,
                   "--mqtt-spool", os.path.join(work, "spool"),
                   "--jsonl", os.path.join(work, name + ".jsonl"), sources[name]]
            if args.live:
                cmd[1:1] = ["--timeout", str(args.live + 1)]
            monitors.append(subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True))
        failed = 0
        for m in monitors:
            if m.wait() != 0:
                failed += 1
                sys.stderr.write(m.stderr.read())
        t_monitors = time.monotonic() - t0
        usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)

        expected = collections.defaultdict(collections.Counter)
        total = 0
        for name in names:
            for line in open(os.path.join(work, name + ".jsonl"), encoding="ascii"):
                expected[name][line.rstrip("\n")] += 1
                total += 1
        # Every record and each board's "online" and "offline".
        wanted = base + total + 2 * args.boards
        wait_until(lambda: count_received() >= wanted, 30)
        got = collections.defaultdict(collections.Counter)
        delays = []
        last_arrival = 0.0
        wall_start = time.time() - (time.monotonic() - t0)
        for line in open(received, encoding="utf-8"):
            stamp, topic, payload = line.rstrip("\n").split("\t", 2)
            levels = topic.split("/")
            if len(levels) != 3 or levels[2] == "status":
                continue
            got[levels[1]][payload] += 1
            arrival = float(stamp)
            last_arrival = max(last_arrival, arrival)
            if args.live:
                sent = json.loads(payload)["time"]
                t = calendar.timegm(time.strptime(sent[:19], "%Y-%m-%dT%H:%M:%S"))
                delays.append(arrival - (t + int(sent[20:23]) / 1000))
        missing = sum(sum((expected[n] - got[n]).values()) for n in names)
        duplicated = sum(sum((got[n] - expected[n]).values()) for n in names)
        delivered = sum(sum(got[n].values()) for n in names)
        span = last_arrival - wall_start
        cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)

        mode = f"live, {args.live:g} s in real time" if args.live else \
            f"recordings of {args.cycles} cycles each"
        print(f"fleet        {args.boards} boards, each with its own monitor, one broker "
              f"({mode})")
        print(f"records      {total} recorded, {delivered} delivered, {missing} missing, "
              f"{duplicated} duplicated; {failed} monitors failed")
        print(f"wall time    {span:.2f} s from the monitors' start to the last record's "
              f"arrival ({t_monitors:.2f} s until every monitor had ended)")
        print(f"delivered    {delivered / span:.0f} records per second")
        print(f"monitors     {cpu / max(total, 1) * 1e6:.0f} us of CPU a record "
              f"(all {args.boards} monitors, user and system)")
        if delays:
            delays.sort()
            print(f"delay        median {statistics.median(delays) * 1000:.1f} ms, 99th "
                  f"percentile {delays[int(len(delays) * 0.99)] * 1000:.1f} ms, largest "
                  f"{delays[-1] * 1000:.1f} ms from a record's time to its arrival")
        return 0 if missing == 0 and failed == 0 else 1
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
