"""Faults between the client and the service: a storm of dropped connections under
load, a service that goes silent at each stage of a connection, half-closes and resets
of public connections, and an identity provider that cannot answer at start."""
import hashlib
import json
import os
import random
import signal
import socket
import threading
import time
import unittest

from fault_support import (AccountCase, Figures, ScriptedTarget, TransferLoad, channels_settled, data_server,
                           linger_zero, note, reconnect_cycle, recv_to_end, run_account_step, sanitized_build,
                           write_expired_credentials)
from harness import (EchoServer, LocalService, ProcessCase, driver_args, echo_roundtrip, free_port,
                     wait_for)

UID, TID = "user-f", "tunnel-f"
# What a loaded 2-core machine may add to a deadline of the client before it shows.
SLACK = 5.0


def tail(proc, n=60):
    return "\nclient log (last %d lines):\n%s" % (n, "\n".join(proc.log()[-n:]))


class FaultsBase(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-tunnel", "%s:%s" % (UID, TID))

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.service.control("/records/clear", {})
        self.service.fault(stall="", ws_drop_after_ms=0)
        super().setUp()

    def client(self, target_port, *extra, env=None):
        """The tunnel client with one public port to target_port, reconnecting every 1s
        without end; returns (process, public port)."""
        public = free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID), "-v",
                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (public, target_port),
                           "--max-retry-interval", "1s", "--max-retry-count", "-1", *extra)
        return self.spawn(args, env=dict(os.environ, **(env or {}))), public


class DropStorm(FaultsBase):
    CYCLES = 200
    # The driver's keep-alive interval, shorter than its default: the keep-alive task
    # of a dropped connection lives on until its next tick, so task counts settle that
    # long after a drop, and the test waits that long twice.
    KEEPALIVE = 5

    def test_drops_under_load_lose_no_byte_and_no_resource(self):
        http = data_server()
        self.addCleanup(http.close)
        p, public = self.client(http.port, "--keepalive", "%ds" % self.KEEPALIVE)
        p.wait_line("Latency: ")

        # Warm-up: transfers and a few reconnects, so that what the client allocates
        # once (TLS, buffers, the allocator's arenas) is in place before the first figures.
        warm = TransferLoad(public, seed=1)
        warm.start()
        warm.wait_completed(60)
        for _ in range(5):
            reconnect_cycle(self.service, p)
        last_drop = time.monotonic()
        warm.wait_completed(warm.completed + 60)
        warm.stop()
        self.assertEqual(warm.wrong, [], tail(p))
        wait_for(lambda: channels_settled(p), 60, what="the warm-up's channels to close")
        wait_for(lambda: time.monotonic() > last_drop + self.KEEPALIVE + 1, self.KEEPALIVE + 5,
                 what="the keep-alive ticks of the warm-up's dropped connections")
        before = Figures(p)

        load = TransferLoad(public, seed=2)
        load.start()
        rnd = random.Random(2)
        started = time.monotonic()
        cycles = hups = 0
        try:
            while cycles < self.CYCLES and not load.wrong:
                # The connection lives 50 ms to 2 s, short lives as likely as long ones
                # on a log scale, then it is dropped.
                time.sleep(0.05 * 40 ** rnd.random())
                hups += reconnect_cycle(self.service, p)
                cycles += 1
        finally:
            storm = time.monotonic() - started
            load.stop()
        note("drop storm: %d cycles (%d cut short by SIGHUP) in %.0f s; %s"
             % (cycles, hups, storm, load.summary()))
        self.assertEqual(load.wrong, [], "bytes of complete transfers differ" + tail(p))
        self.assertEqual(load.stalled, [], "transfers without progress for %d s" % load.timeout + tail(p))
        self.assertGreater(load.completed, cycles, "too few transfers completed for the test to mean much")

        # The same figures once every channel of the storm has been closed; a channel
        # opened for a connection that was closed at once may still be on its way.
        wait_for(lambda: channels_settled(p), 60, what="the storm's channels to close")
        figures = []

        def back():
            figures.append(Figures(p))
            a = figures[-1]
            return a.fds == before.fds and a.tasks == before.tasks

        try:
            wait_for(back, self.KEEPALIVE + 20, 0.5, "descriptors and tasks as before the storm")
        except AssertionError:
            pass
        after = figures[-1]
        note("client before the storm: %s" % before)
        note("client after the storm:  %s" % after)
        self.assertEqual((after.fds, after.tasks), (before.fds, before.tasks), tail(p))
        # Settled RSS of one client after rounds of this load, with or without drops,
        # measured 23.6 to 38.0 MB, its heap in use 2.2 to 6.5 MB, with no trend over
        # the rounds: the allocator keeps what the last round left. A leak of one
        # WebSocket buffer per cycle, or of one pipe buffer per cut transfer, would add
        # far more than 24 MiB; lost descriptors and tasks show exactly above.
        if not sanitized_build():
            self.assertLess(after.rss, before.rss + 24 * 1024, tail(p))
        with socket.create_connection(("127.0.0.1", public), timeout=20) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n")
            self.assertTrue(recv_to_end(s)[0].endswith(b"hello from the target\n"), tail(p))


class Bursts(FaultsBase):
    """Bursts of concurrent public connections, each closed before the next: the client
    gives back every descriptor and task, and (in the sanitizer build, where
    LeakSanitizer checks the heap at exit) nothing it allocated for them is lost."""
    BURSTS, CONNS = 3, 400

    def burst(self, public):
        socks = [socket.create_connection(("127.0.0.1", public), timeout=30) for _ in range(self.CONNS)]
        try:
            for i, s in enumerate(socks):
                s.sendall(b"burst %d\n" % i)
            for i, s in enumerate(socks):
                want, got = b"burst %d\n" % i, b""
                while len(got) < len(want):
                    data = s.recv(64)
                    if not data:
                        break
                    got += data
                self.assertEqual(got, want)
        finally:
            for s in socks:
                s.close()

    def test_bursts_leave_nothing_behind(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        p, public = self.client(echo.port)
        p.wait_line("Latency: ")
        self.burst(public)  # what the client allocates once is in place after the first
        wait_for(lambda: channels_settled(p), 60, what="the first burst's channels to close")
        before = Figures(p)
        for _ in range(self.BURSTS):
            self.burst(public)
        wait_for(lambda: channels_settled(p), 60, what="the bursts' channels to close")
        figures = []

        def back():
            figures.append(Figures(p))
            return (figures[-1].fds, figures[-1].tasks) == (before.fds, before.tasks)

        try:
            wait_for(back, 30, 0.5, "descriptors and tasks as before the bursts")
        except AssertionError:
            pass
        note("client before the bursts: %s; after: %s" % (before, figures[-1]))
        self.assertEqual((figures[-1].fds, figures[-1].tasks), (before.fds, before.tasks), tail(p))
        p.signal(signal.SIGINT)
        code = p.wait(60)
        self.assertNotIn("LeakSanitizer", "\n".join(p.log()[-200:]))
        self.assertEqual(code, 0, tail(p))


class Stalls(FaultsBase):
    """A service that stops answering at some stage: the client gives up on the attempt
    within its deadline and connects again once the service answers."""

    # stage, what the client logs, the bound in seconds: QUILLMOTH_WS_TIMEOUT (2s) for
    # the stages of a start, one keep-alive interval (1s) for the ping sent after one
    # interval on an established connection.
    ROWS = [
        ("upgrade", "timed out", 2),
        ("kexinit", "timed out", 2),
        ("auth", "timed out", 2),
        ("config", "no reply to keep-alive", 2),
        ("now", "no reply to keep-alive", 2),
    ]

    def test_stall_at_each_stage(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        env = {"QUILLMOTH_WS_TIMEOUT": "2s"}
        for stage, error, bound in self.ROWS:
            with self.subTest(stage=stage):
                p = None
                try:
                    if stage == "now":
                        p, public = self.client(echo.port, "--keepalive", "1s", env=env)
                        p.wait_line("Latency: ")
                        # A public connection in the middle of a transfer.
                        mid = socket.create_connection(("127.0.0.1", public), timeout=20)
                        self.addCleanup(mid.close)
                        mid.sendall(b"first half")
                        self.assertEqual(mid.recv(100), b"first half")
                        self.service.fault(stall="now")
                        mid.sendall(b"second half")
                    elif stage == "config":
                        self.service.fault(stall=stage)
                        p, public = self.client(echo.port, "--keepalive", "1s", env=env)
                        p.wait_line("Latency: ")
                    else:
                        self.service.fault(stall=stage)
                        p, public = self.client(echo.port, "--keepalive", "1s", env=env)
                    t0 = time.monotonic()
                    line = p.wait_line("Connection error: ", timeout=bound + SLACK + 30)
                    took = time.monotonic() - t0
                    self.assertIn(error, line, tail(p))
                    self.assertLess(took, bound + SLACK, "%s: the attempt ended after %.1f s%s" % (stage, took, tail(p)))
                    if stage in ("config", "now"):
                        self.assertTrue(any("Disconnected" in l for l in p.log()), tail(p))
                    # Sessions before the error (the retry after a dead path goes at
                    # once: its own may be logged already).
                    log = p.log()
                    connected = sum("Latency: " in l for l in log[:log.index(line)])
                    self.service.fault(stall="")
                    p.wait_line("Latency: ", timeout=30, count=connected + 1)
                    self.assertEqual(echo_roundtrip(public, b"after the stall"), b"after the stall", tail(p))
                    note("stall %s: connection error after %.1f s" % (stage, took))
                finally:
                    # A failing row must leave neither the stall nor its client to the next.
                    self.service.fault(stall="")
                    if p:
                        p.stop()


class HalfCloseAndReset(FaultsBase):
    """One public connection per row through one client to one target; the target's
    behaviour and the public client's are the row."""

    PAYLOAD = os.urandom(3 * 1000 * 1000)
    GREETING = b"greeting from the target\n"

    def test_half_close_and_reset(self):
        target = ScriptedTarget()
        self.addCleanup(target.close)
        p, public = self.client(target.port)
        p.wait_line("Latency: ")
        got_hello = threading.Event()

        def answers_after_eof(conn):
            data, how = recv_to_end(conn)
            conn.sendall(hashlib.sha256(data).hexdigest().encode())
            return len(data), how

        def public_shuts_first(s):
            s.sendall(self.PAYLOAD)
            s.shutdown(socket.SHUT_WR)
            return recv_to_end(s)

        def greets_then_reads(conn):
            conn.sendall(self.GREETING)
            conn.shutdown(socket.SHUT_WR)
            data, how = recv_to_end(conn)
            return len(data), how, hashlib.sha256(data).hexdigest()

        def target_shuts_first(s):
            greeting, how = recv_to_end(s)
            s.sendall(self.PAYLOAD)
            s.shutdown(socket.SHUT_WR)
            rest, _ = recv_to_end(s)
            return greeting + rest, how

        def reads_until_the_end(conn):
            conn.recv(5)
            got_hello.set()
            _, how = recv_to_end(conn)
            return how

        def resets_after_hello(s):
            s.sendall(b"hello")
            self.assertTrue(got_hello.wait(20), "the target got nothing")
            linger_zero(s)
            s.close()
            return None

        def resets(conn):
            conn.recv(5)
            linger_zero(conn)
            return "reset"

        def hello_then_reads(s):
            s.sendall(b"hello")
            return recv_to_end(s)

        sha = hashlib.sha256(self.PAYLOAD).hexdigest()
        rows = [
            ("public client shuts its write side first", answers_after_eof, public_shuts_first,
             (sha.encode(), "eof"), (len(self.PAYLOAD), "eof")),
            ("target shuts its write side first", greets_then_reads, target_shuts_first,
             (self.GREETING, "eof"), (len(self.PAYLOAD), "eof", sha)),
            ("public client resets", reads_until_the_end, resets_after_hello, None, None),
            ("target resets", resets, hello_then_reads, None, "reset"),
        ]
        for i, (name, behaviour, public_side, public_sees, target_sees) in enumerate(rows):
            with self.subTest(name):
                target.behaviour = behaviour
                got_hello.clear()
                s = socket.create_connection(("127.0.0.1", public), timeout=SLACK * 2)
                try:
                    seen = public_side(s)
                except socket.timeout:
                    self.fail("%s: the public client saw no end%s" % (name, tail(p)))
                finally:
                    s.close()
                result = target.next_result(i, timeout=SLACK * 2 + 10)
                if isinstance(result, Exception):
                    self.fail("%s: the target: %r%s" % (name, result, tail(p)))
                if public_sees is not None:
                    self.assertEqual(seen, public_sees, name + tail(p))
                elif name == "target resets":
                    self.assertEqual(seen[0], b"", name + tail(p))  # the end, either EOF or reset
                if name == "public client resets":
                    self.assertIn(result, ("eof", "reset"), name + tail(p))
                elif target_sees is not None:
                    self.assertEqual(result, target_sees, name + tail(p))
                p.wait_line("conn#%d: Close [" % (i + 1), timeout=SLACK * 2)
                self.assertTrue(any("conn#%d: sent " % (i + 1) in l for l in p.log()), tail(p))


class IdentityProviderAtStart(AccountCase):
    """An expired access token at start while the identity provider cannot answer: the
    stored credentials stay as they are and the program ends with an error. Only a
    refusal of the refresh token leads to a new sign-in."""

    def setUp(self):
        super().setUp()
        self.file = os.path.join(self.home, ".quillmoth", "credentials.json")
        self.service.fault(idp_unavailable=False)
        self.service.control("/records/clear", {})

    def expired_credentials(self, refresh=None):
        return write_expired_credentials(self.service, self.file, refresh)

    def run_client(self, idp_url):
        return run_account_step(self.service, self.home, idp_url)

    def test_unreachable_or_failing_provider_keeps_the_credentials(self):
        closed = free_port()
        # name, the provider's URL, whether it answers 503, what the error line names
        for name, idp, unavailable, cause in [
                ("connection refused", "https://127.0.0.1:%d/" % closed, False, str(closed)),
                ("503 answer", self.service["idp_url"], True, "ServiceUnavailable")]:
            with self.subTest(name):
                if os.path.exists(self.file):
                    os.remove(self.file)
                stored = self.expired_credentials()
                mode = os.stat(self.file).st_mode
                self.service.fault(idp_unavailable=unavailable)
                self.service.control("/records/clear", {})
                r = self.run_client(idp)
                out = "status %d\nstdout: %r\nstderr: %r" % (r.returncode, r.stdout, r.stderr)
                self.assertEqual(r.returncode, 1, out)
                with open(self.file, "rb") as f:
                    self.assertEqual(f.read(), stored, out)
                self.assertEqual(os.stat(self.file).st_mode, mode)
                self.assertNotIn(b"Enter username", r.stdout + r.stderr, out)
                self.assertNotIn(b"All access tokens have expired", r.stdout + r.stderr, out)
                lines = r.stderr.decode(errors="replace").strip().splitlines()
                self.assertEqual(len(lines), 1, "not one error line\n" + out)
                self.assertIn(cause, lines[0], out)
                if unavailable:
                    attempts = [(json.loads(x["body"])["AuthFlow"], x["status"])
                                for x in self.service.records().get("idp") or []]
                    self.assertEqual(attempts, [("REFRESH_TOKEN_AUTH", 503)], out)
                self.service.fault(idp_unavailable=False)

    def test_refused_refresh_token_still_leads_to_a_new_sign_in(self):
        self.expired_credentials(refresh="forged")
        r = self.run_client(self.service["idp_url"])
        out = "status %d\nstdout: %r\nstderr: %r" % (r.returncode, r.stdout, r.stderr)
        self.assertEqual(r.returncode, 1, out)  # the sign-in needs a terminal
        self.assertIn(b"All access tokens have expired. Please login again.", r.stdout + r.stderr, out)
        self.assertIn(b"Enter username: ", r.stdout, out)
        self.assertFalse(os.path.exists(self.file), out)


if __name__ == "__main__":
    unittest.main()
