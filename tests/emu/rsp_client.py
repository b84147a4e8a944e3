"""A minimal client of GDB's remote serial protocol for driving `rtdprobe-emu --gdb` directly."""
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(payload):
    """A packet of the remote protocol as it goes on the wire."""
    data = payload.encode("latin-1")
    return b"$%s#%02x" % (data, sum(data) & 0xFF)


class Connection:
    """A client's connection to the GDB server on `port` of this host."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.console = ""  # text of 'O' packets

    def send(self, payload):
        self.sock.sendall(frame(payload))

    def packet(self, timeout=60):
        """The next packet from the server, acknowledged; 'O' console packets are collected."""
        self.sock.settimeout(timeout)
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buf) >= end + 3:
                payload = self.buf[start + 1:end]
                self.buf = self.buf[end + 3:]
                try:
                    self.sock.sendall(b"+")
                except OSError:
                    pass  # the server closes the connection after the run's end
                text = payload.decode("latin-1")
                if text.startswith("O") and text != "OK" and len(text) % 2 == 1:
                    self.console += bytes.fromhex(text[1:]).decode(errors="replace")
                    continue
                return text
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk

    def ask(self, payload, timeout=60):
        self.send(payload)
        return self.packet(timeout)

    def interrupt(self):
        self.sock.sendall(b"\x03")

    def register(self, number):
        return int.from_bytes(bytes.fromhex(self.ask("p%x" % number)), "little")

    def monitor(self, command):
        return bytes.fromhex(self.ask("qRcmd," + command.encode().hex())).decode()


class Emulator(Connection):
    """rtdprobe-emu started with --gdb on a free port, and a connection to it."""

    def __init__(self, emu, image, options):
        self.port = free_port()
        self.proc = subprocess.Popen([emu, "--image", image, "--gdb", str(self.port)] + options,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stderr.readline().decode(errors="replace")
        if "localhost:%d" % self.port not in line:
            self.proc.kill()
            raise RuntimeError("rtdprobe-emu did not listen: %r" % line)
        super().__init__(self.port)

    def finish(self, timeout=120):
        """Closes the connection and returns (stdout, stderr, exit status)."""
        try:
            self.sock.close()
        except OSError:
            pass
        out, err = self.proc.communicate(timeout=timeout)
        return out, err.decode(errors="replace"), self.proc.returncode


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0
