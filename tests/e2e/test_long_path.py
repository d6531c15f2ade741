"""The tunnel on a long path: its own connection through the path relay (100 ms round
trip, paced), public connections on loopback. A channel's receive window grows while
its target keeps up, and stays put for a target that stopped reading."""
import hashlib
import socket
import time
import unittest

from harness import DataHTTPServer, free_port, tcp_listener, wait_for
from path_relay import PathRelay
from test_channels import ChannelsBase

MiB = 1 << 20
SIZE = 64 * MiB


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def send_pattern(sock, size):
    block = DataHTTPServer.BLOCK * 16
    sent = 0
    while sent < size:
        n = min(len(block), size - sent)
        sock.sendall(block[:n])
        sent += n


def read_response(sock):
    """(status line, SHA-256 of the body, body size, the body's first 64 bytes)."""
    f = sock.makefile("rb")
    status = f.readline()
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    h, got, start = hashlib.sha256(), 0, b""
    while got < length:
        chunk = f.read(min(MiB, length - got))
        if not chunk:
            break
        h.update(chunk)
        start = start or chunk[:64]
        got += len(chunk)
    return status, h.hexdigest(), got, start


class LongPath(ChannelsBase):
    RTT_MS = 100
    RATE = 100_000_000  # bytes per second each way: the transfers take seconds, not minutes

    def setUp(self):
        super().setUp()
        self.relay = PathRelay(mode="connect", rtt_ms=self.RTT_MS, rate=self.RATE)
        self.addCleanup(self.relay.stop)
        self.service.control("/records/clear", {})

    def largest_window(self):
        return self.service.records()["largest_window_granted"]

    def test_64_mib_each_way_with_the_window_grown(self):
        pub = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, self.http.port), extra=("--proxy", self.relay.proxy_url))
        want = DataHTTPServer.expected_sha256(SIZE)
        with socket.create_connection(("127.0.0.1", pub), timeout=120) as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % SIZE)
            send_pattern(s, SIZE)
            status, _, _, answer = read_response(s)  # the SHA-256 the target computed
        self.assertIn(b" 200 ", status)
        self.assertEqual(answer.decode(), want)
        # The service could send more than the initial 2 MiB at once: the window grew.
        self.assertGreater(self.largest_window(), 2 * MiB)
        with socket.create_connection(("127.0.0.1", pub), timeout=120) as s:
            s.sendall(b"GET /data/%d HTTP/1.1\r\nHost: t\r\n\r\n" % SIZE)
            status, digest, got, _ = read_response(s)
        self.assertIn(b" 200 ", status)
        self.assertEqual((got, digest), (SIZE, want))
        self.assertGreaterEqual(self.relay.stats()["accepted"], 1)  # the tunnel did take the long path
        self.assertIsNone(p.proc.poll(), "the client ended during the transfers")

    def test_stalled_target_keeps_its_window_and_memory(self):
        target = tcp_listener()
        self.addCleanup(target.close)
        pub = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, target.getsockname()[1]),
                        extra=("--proxy", self.relay.proxy_url))
        before = rss_kib(p.proc.pid)
        public = socket.create_connection(("127.0.0.1", pub), timeout=30)
        self.addCleanup(public.close)
        held, _ = target.accept()  # accepted, never read
        self.addCleanup(held.close)
        # Write until the whole path is full: nothing more is taken for a second.
        public.setblocking(False)
        chunk, sent, last_progress = b"s" * (256 << 10), 0, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() - last_progress < 1.0 and time.monotonic() < deadline:
            try:
                sent += public.send(chunk)
                last_progress = time.monotonic()
            except BlockingIOError:
                time.sleep(0.02)
        self.assertGreater(sent, 2 * MiB, "the path took less than one window")
        wait_for(lambda: self.largest_window() > 0, 10, what="a window record")
        self.assertLessEqual(self.largest_window(), 2 * MiB)
        grown = rss_kib(p.proc.pid) - before
        self.assertLess(grown, 12 * 1024, "client RSS grew by %d KiB for one stalled target" % grown)
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
