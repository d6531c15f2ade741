"""The path relay itself: delay, pacing, black holes, both modes."""
import socket
import threading
import time
import unittest

from harness import EchoServer, tcp_listener
from path_relay import PathRelay


def round_trip(sock, payload=b"x"):
    start = time.monotonic()
    sock.sendall(payload)
    got = b""
    while len(got) < len(payload):
        part = sock.recv(65536)
        if not part:
            raise AssertionError("connection ended after %d bytes" % len(got))
        got += part
    return time.monotonic() - start


class PathRelayTest(unittest.TestCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def relay(self, **kw):
        r = PathRelay(**kw)
        self.addCleanup(r.stop)
        return r

    def test_round_trip_is_delayed_both_modes(self):
        # The relay adds its round trip to each exchange, and a delay set at run time
        # applies to bytes from then on; the minimum of a few samples filters load.
        for mode in ("forward", "connect"):
            with self.subTest(mode=mode):
                r = self.relay(mode=mode, target=self.echo.port if mode == "forward" else None, rtt_ms=80)
                s = socket.create_connection(("127.0.0.1", r.port), timeout=20)
                self.addCleanup(s.close)
                if mode == "connect":
                    start = time.monotonic()
                    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.echo.port)
                    head = b""
                    while b"\r\n\r\n" not in head:
                        head += s.recv(1)
                    self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                    # TCP's set-up and the request's own round trip: two round trips.
                    self.assertGreaterEqual(time.monotonic() - start, 0.150)
                rtt = min(round_trip(s) for _ in range(3))
                self.assertGreaterEqual(rtt, 0.079)
                self.assertLess(rtt, 0.079 + 2.0)
                r.set_rtt(10)
                round_trip(s)  # bytes already queued keep their order
                rtt = min(round_trip(s) for _ in range(3))
                self.assertLess(rtt, 0.079)

    def test_rate_paces_a_transfer(self):
        # 2 MB at 4 MB/s takes at least half a second each way.
        r = self.relay(target=self.echo.port, rate=4_000_000)
        s = socket.create_connection(("127.0.0.1", r.port), timeout=20)
        self.addCleanup(s.close)
        payload = bytes(range(256)) * (2_000_000 // 256)
        got = []
        reader = threading.Thread(target=lambda: got.append(recv_exactly(s, len(payload))))
        start = time.monotonic()
        reader.start()
        s.sendall(payload)
        reader.join(60)
        self.assertEqual(got, [payload])
        self.assertGreaterEqual(time.monotonic() - start, 0.45)
        self.assertGreaterEqual(r.stats()["down_bytes"], len(payload))

    def test_blackhole_stops_open_connections_and_lets_new_ones_pass(self):
        listener = tcp_listener()
        self.addCleanup(listener.close)
        listener.settimeout(20)
        r = self.relay(target=listener.getsockname()[1], rtt_ms=10)

        def connect():
            near = socket.create_connection(("127.0.0.1", r.port), timeout=20)
            self.addCleanup(near.close)
            far, _ = listener.accept()
            self.addCleanup(far.close)
            for a, b in ((near, far), (far, near)):
                a.sendall(b"ping")
                self.assertEqual(recv_exactly(b, 4), b"ping")
            return near, far

        near, far = connect()
        self.assertEqual(r.blackhole(), 1)
        near.sendall(b"lost")
        far.sendall(b"lost")
        near.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            near.recv(10)
        # A sender that keeps writing fills its buffers: the path takes nothing more.
        near.setblocking(False)
        sent = 0
        try:
            for _ in range(4096):
                sent += near.send(b"z" * 65536)
        except BlockingIOError:
            pass
        self.assertLess(sent, 4096 * 65536)
        near.close()  # neither end is told of the other's end either
        far.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            far.recv(10)
        near2, far2 = connect()
        self.assertEqual(r.stats()["blackholed"], 1)


def recv_exactly(sock, n):
    parts, have = [], 0
    while have < n:
        part = sock.recv(min(1 << 20, n - have))
        if not part:
            break
        parts.append(part)
        have += len(part)
    return b"".join(parts)


if __name__ == "__main__":
    unittest.main()
