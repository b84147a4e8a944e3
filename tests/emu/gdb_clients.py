#!/usr/bin/env python3
"""The GDB server survives its clients: port probes, a second debugger, half a packet, a flood
while the core runs, a client that stops reading. In every row the run must end as a run
without a debugger does: the same serial bytes, status 0.

- probes: connections that close before their first packet (200 of them, one with half a
  packet) do not release the core held at reset; the next real client debugs as usual.
- second: while a client is attached and has sent half a packet, a second connection is closed
  at once; the first one's packet completes and its session goes on undisturbed.
- flood: packets sent as fast as the client can while the core runs are not taken in: the
  server's memory stays that of a run without the flood.
- deaf: a client that asks for memory and never reads the replies is dropped after a few
  seconds, said on stderr, and the run goes on without it.
- after: once the debugger has detached, a later connection is refused at once, not left
  waiting for an answer that never comes, while the run goes on.
"""
import concurrent.futures
import os
import resource
import socket
import subprocess
import sys
import time

from programs import SKIP, no_image, parser
from rsp_client import Connection, frame, free_port

CYCLES = ["--cycles", "1"]
STARTED = []  # every emulator started, ended at the end whatever happened


def start(emu, image, options):
    port = free_port()
    proc = subprocess.Popen([emu, "--image", image, "--gdb", str(port)] + options,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    STARTED.append(proc)
    line = proc.stderr.readline().decode(errors="replace")
    if "localhost:%d" % port not in line:
        proc.kill()
        raise RuntimeError("rtdprobe-emu did not listen: %r" % line)
    return proc, port


def closed_at_once(port):
    """True when a new connection is closed by the server within two seconds."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(2)
        try:
            return s.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            return False


def run_to_end(client):
    """'?' then continue to the end of the run; the exit packet."""
    stop = client.ask("?")
    if not stop.startswith("T05"):
        return "stop reply %r" % stop
    client.sock.sendall(frame("c"))
    return client.packet(timeout=120)


def probes(emu, image, _):
    proc, port = start(emu, image, CYCLES)
    for i in range(200):
        with socket.create_connection(("127.0.0.1", port)) as s:
            if i == 100:
                s.sendall(b"$qSupported:multipro")  # and hangs up mid-packet
    time.sleep(0.2)
    held = proc.poll() is None
    end = run_to_end(Connection(port))
    out, err = proc.communicate(timeout=60)
    return out, proc.returncode, ["core released by a probe"] * (not held) + \
        ["run ended with %r" % end] * (end != "W00")


def second(emu, image, _):
    proc, port = start(emu, image, CYCLES)
    a = Connection(port)
    half = frame("qSupported:multiprocess+")
    a.sock.sendall(half[:10])
    time.sleep(0.2)
    refused = closed_at_once(port)
    a.sock.sendall(half[10:])
    supported = a.packet()
    end = run_to_end(a)
    out, err = proc.communicate(timeout=60)
    problems = []
    if not refused:
        problems.append("the second connection was not closed at once")
    if "PacketSize" not in supported:
        problems.append("the first client's packet: %r" % supported)
    if end != "W00":
        problems.append("run ended with %r" % end)
    return out, proc.returncode, problems


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def flood(emu, image, quiet_peak):
    # A run long enough to flood for a few wall seconds; its peak memory against a quiet run's.
    options = ["--seconds", "1500"]
    proc, port = start(emu, image, options)
    a = Connection(port)
    a.ask("?")
    a.sock.sendall(frame("c"))
    a.sock.setblocking(False)
    spam = frame("?") * 4096
    sent, deadline = 0, time.monotonic() + 1.5
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            sent += a.sock.send(spam)
        except BlockingIOError:
            time.sleep(0.001)
    peak = peak_kib(proc.pid)
    a.sock.setblocking(True)
    out, err = proc.communicate(timeout=120)
    problems = []
    print("     flood: %d bytes sent while the core ran; peak %d KiB, %d KiB without the flood"
          % (sent, peak, quiet_peak))
    if peak > quiet_peak + 4096:
        problems.append("peak memory %d KiB with the flood, %d KiB without" % (peak, quiet_peak))
    return None, proc.returncode, problems


def deaf(emu, image, _):
    proc, port = start(emu, image, CYCLES)
    a = Connection(port)
    a.ask("?")
    a.sock.setblocking(False)
    request = frame("m20000000,800") * 64
    deadline = time.monotonic() + 6
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            a.sock.send(request)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break  # dropped
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return out, -1, ["the emulator waits for a client that does not read"]
    said = b"read nothing" in err
    return out, proc.returncode, ["not said on stderr: %r" % err] * (not said)


def refused_at_once(port):
    """True when a connection is refused or closed by the server within two seconds."""
    try:
        return closed_at_once(port)
    except ConnectionRefusedError:
        return True


def after(emu, image, _):
    # Paced, so that the run is still going when the late client comes.
    proc, port = start(emu, image, ["--realtime", "--seconds", "2"])
    a = Connection(port)
    a.ask("?")
    detached = a.ask("D")
    time.sleep(0.2)
    running = proc.poll() is None
    refused = refused_at_once(port)
    out, err = proc.communicate(timeout=60)
    plain = subprocess.run([emu, "--image", image, "--seconds", "2"], capture_output=True,
                           timeout=60).stdout
    problems = []
    if detached != "OK" or not running:
        problems.append("detach: %r, run still going: %s" % (detached, running))
    if not refused:
        problems.append("a connection after the detach was left waiting")
    if out != plain:
        problems.append("serial bytes differ from a run without a debugger")
    return None, proc.returncode, problems


def main():
    args = parser(sim=False).parse_args()
    if no_image(args):
        return SKIP
    plain = subprocess.run([args.emu, "--image", args.image] + CYCLES, capture_output=True,
                           timeout=120).stdout
    quiet_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss

    def attempt(row):
        try:
            return row(args.emu, args.image, quiet_peak)
        except (OSError, EOFError, RuntimeError, subprocess.TimeoutExpired) as e:
            return None, 0, ["%s: %s" % (type(e).__name__, e)]

    rows = (("probes", probes), ("second", second), ("flood", flood), ("deaf", deaf),
            ("after", after))
    with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
        results = list(pool.map(attempt, [row for _, row in rows]))
    failed = 0
    for (name, _), (out, status, problems) in zip(rows, results):
        if out is not None and out != plain:
            problems.append("serial bytes differ from a run without a debugger (%d, %d)"
                            % (len(out), len(plain)))
        if status != 0:
            problems.append("exit status %d" % status)
        failed += bool(problems)
        print("%s %s%s" % ("FAIL" if problems else "ok  ", name,
                           "".join("\n     " + p for p in problems)))
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
