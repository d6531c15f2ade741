"""The client against a TLS server that is not ours: an OpenSSL-only front (tls_front)
that terminates the client's TLS and relays to the local service's tunnel port. Each
row picks the version and suite; under TLS 1.3 the front sends key updates (asked to be
answered and not) and session tickets in the middle of the transfers. 64 MiB each way
per row, checked by SHA-256. Under TLS 1.2 a renegotiation request is refused."""
import hashlib
import os
import re
import signal
import shutil
import tempfile
import unittest

from harness import BUILD_DIR, DataHTTPServer, driver_args, free_port, make_self_signed
from test_channels import ChannelsBase, TID, UID

FRONT = os.environ.get("QUILLMOTH_TLS_FRONT", os.path.join(BUILD_DIR, "tests", "e2e", "qm_tls_front"))
SIZE = 64 << 20
EVENTS_EVERY = 4 << 20  # bytes to the client between two of the front's events


class TlsFront(ChannelsBase):
    ROWS = [
        ("1.3", "TLS_AES_128_GCM_SHA256"),
        ("1.3", "TLS_AES_256_GCM_SHA384"),
        ("1.3", "TLS_CHACHA20_POLY1305_SHA256"),
        ("1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"),
        ("1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.front_dir = tempfile.mkdtemp(prefix="qm-tls-front-")
        cls.cert, cls.key = make_self_signed(cls.front_dir, "front", cn="localhost")
        cls.upload = os.path.join(cls.front_dir, "upload.bin")
        with open(cls.upload, "wb") as f:
            for i in range(SIZE // (32 * 2048)):
                f.write(hashlib.sha256(str(i).encode()).digest() * 2048)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.front_dir, ignore_errors=True)
        super().tearDownClass()

    def front(self, *flags):
        upstream = re.match(r"https://([^/]+)", self.service["tunnel_url"]).group(1)
        host, port = upstream.rsplit(":", 1)
        host = "127.0.0.1" if host == "localhost" else host
        f = self.spawn([FRONT, "--cert", self.cert, "--key", self.key, "--upstream", "%s:%s" % (host, port),
                        "--upstream-ca", self.service.ca_file, *flags])
        line = f.wait_ready(lambda: next((l for l in f.stdout() if l.startswith("LISTEN ")), None), 60,
                            what="the front's LISTEN line")
        return f, int(line.split()[1])

    def client_via(self, front_port, *remotes, wait=True):
        args = driver_args(self.service, "%s:%s" % (UID, TID), "-v", server="https://127.0.0.1:%d" % front_port,
                           ca=False) + ["--ca", self.cert]
        for r in remotes:
            args += ["--remote", r]
        p = self.spawn(args)
        if wait:
            p.wait_line("Latency: ")
        return p

    def conn_line(self, f):
        return f.wait_ready(lambda: next((l for l in f.stdout() if l.startswith("conn 1: ")), None), 60,
                            what="the front's line for the connection")

    def test_64_mib_each_way_per_version_and_suite(self):
        for version, suite in self.ROWS:
            with self.subTest(version=version, suite=suite):
                f, port = self.front("--tls", version, "--suite", suite, "--events-every", str(EVENTS_EVERY))
                pub = free_port()
                p = self.client_via(port, "R:0.0.0.0:%d:127.0.0.1:%d" % (pub, self.http.port))
                r = self.curl("http://127.0.0.1:%d/data/%d" % (pub, SIZE), "-o", "-")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout), SIZE)
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), DataHTTPServer.expected_sha256(SIZE))
                r = self.curl("--data-binary", "@" + self.upload, "-H", "Content-Type: application/octet-stream",
                              "http://127.0.0.1:%d/upload" % pub)
                with open(self.upload, "rb") as u:
                    self.assertEqual(r.stdout.decode(), hashlib.sha256(u.read()).hexdigest())
                self.assertEqual(p.count("Latency: "), 1, "the client reconnected")
                # Stopped as a user stops it: its TLS ends in order.
                p.signal(signal.SIGINT)
                p.wait(30)
                line = self.conn_line(f)
                print("\n" + line)
                m = re.search(r"up (\d+) down (\d+); key updates (\d+) requested (\d+) not; tickets (\d+)", line)
                self.assertIsNotNone(m, line)
                up, down, requested, not_requested, tickets = map(int, m.groups())
                self.assertGreaterEqual(up, SIZE)
                self.assertGreaterEqual(down, SIZE)
                self.assertTrue(line.endswith("end: client close_notify"), line)
                if version == "1.3":
                    self.assertGreater(requested, 0, line)
                    self.assertGreater(not_requested, 0, line)
                    self.assertGreater(tickets, 0, line)
                f.stop()

    def test_renegotiation_request_is_refused(self):
        f, port = self.front("--tls", "1.2", "--suite", "ECDHE-ECDSA-AES128-GCM-SHA256", "--renegotiate-after", "1")
        pub = free_port()
        p = self.client_via(port, "R:0.0.0.0:%d:127.0.0.1:%d" % (pub, self.http.port), wait=False)
        p.wait_line("tls: refused the server's request to renegotiate")
        # OpenSSL's server ends a connection whose renegotiation was refused (a fatal
        # handshake_failure): the client reports that, not an I/O error, and retries.
        error = p.wait_line("Connection error: ")
        self.assertIn("handshake failure", error)
        p.wait_line("Retrying in ")
        line = self.conn_line(f)
        print("\n" + line)
        self.assertIn("renegotiation requests 1", line)
        self.assertIn("no renegotiation", line)


if __name__ == "__main__":
    unittest.main()
