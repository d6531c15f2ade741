"""The health of a tunnel's target in a running `quillmoth up`, against the local
service: a target that refuses, then comes up, and TLS targets that fail the pin, seen
the ways a user sees them: the log (one line each way, however many connections fail),
`quillmoth status`, /api/status on the control socket and the metrics endpoint."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import (BIN, EchoServer, LocalService, ProcessCase, echo_roundtrip, free_port, make_self_signed, new_signed_in_home,
                     serve_accepts, service_env, spawn_s_server, tcp_listener, wait_for)
from test_status import ask
from test_supervision import metrics_port, samples

REASONS = ("refused", "timeout", "unreachable", "tls", "pin", "other")


class Events:
    """The events stream of a control socket, read on a thread of its own."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(60)
        self.sock.connect(path)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.raw = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.raw += chunk

    def target_health(self):
        """The target_health of every "tunnel" event so far, in order."""
        found = re.findall(rb"event: tunnel\ndata: (.*)\n\n", self.raw)
        return [json.loads(d)["target_health"] for d in found]

    def close(self):
        self.sock.close()


class TargetHealth(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.runtime = tempfile.mkdtemp(prefix="qm-rt-")
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=self.runtime,
                               QUILLMOTH_METRICS_ADDR="127.0.0.1:0")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def up(self, text):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write(text)
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        self.socket = os.path.join(self.runtime, "quillmoth", "%d.sock" % p.proc.pid)
        wait_for(lambda: os.path.exists(self.socket), what="the control socket")
        wait_for(lambda: self.tunnel()["state"] == "up", timeout=60, what="the tunnel up")
        return p

    def tunnel(self):
        code, body = ask(self.socket, "GET", "/api/status")
        self.assertEqual(code, 200, body)
        return json.loads(body)["tunnels"][0]

    def health(self):
        return self.tunnel()["target_health"]

    def public_port(self):
        return int(self.tunnel()["public"].rsplit(":", 1)[1])

    def failed_connections(self, n):
        """n public connections, one after the other, each ended by the client (its
        target could not be reached) without a byte."""
        port = self.public_port()
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                c.settimeout(20)
                self.assertEqual(c.recv(100), b"")

    def metric(self, port, name, **labels):
        labels["tunnel"] = "web"
        return samples(port)[(name, tuple(sorted(labels.items())))]

    def status_note(self):
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return [l for l in r.stdout.decode().splitlines() if l.startswith("web: target ")]

    def test_refusing_target_then_up(self):
        target = free_port()
        p = self.up('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\n' % target)
        mport = metrics_port(p)
        address = "127.0.0.1:%d" % target
        self.assertFalse(self.health()["failing"])
        self.assertEqual(self.metric(mport, "quillmoth_target_failing"), 0)
        events = Events(self.socket)
        self.addCleanup(events.close)

        # Five public connections meet a closed port: one line, five failed dials.
        self.failed_connections(5)
        wait_for(lambda: self.health()["failed_dials"] == 5, what="five failed dials")
        h = self.health()
        self.assertEqual((h["failing"], h["reason"], h["reason_text"], h["failed_total"]),
                         (True, "refused", "refusing", 5))
        self.assertRegex(h["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertTrue(h["last_error"].startswith("dial tcp %s: connect: " % address), h["last_error"])
        self.assertEqual(p.count("Target %s refusing: dial tcp %s: connect: " % (address, address)), 1)
        self.assertEqual(self.tunnel()["state"], "up")
        notes = self.status_note()
        self.assertEqual(len(notes), 1, notes)
        self.assertRegex(notes[0], r"^web: target refusing since \d\d:\d\d:\d\d, 5 failed dials \(dial tcp %s: "
                         % re.escape(address))
        self.assertEqual(self.metric(mport, "quillmoth_target_failing"), 1)
        self.assertEqual({r: self.metric(mport, "quillmoth_target_dial_failures_total", reason=r) for r in REASONS},
                         {r: (5 if r == "refused" else 0) for r in REASONS})

        # The target comes up: one line that says how many failed, the totals stay.
        listener = tcp_listener(port=target)
        self.addCleanup(listener.close)
        serve_accepts(listener, lambda conn: threading.Thread(target=EchoServer._echo, args=(conn,), daemon=True).start())
        for _ in range(3):
            self.assertEqual(echo_roundtrip(self.public_port(), b"ping"), b"ping")
        p.wait_line("Target %s answering again after 5 failed dials in " % address)
        self.assertEqual(p.count("answering again"), 1)
        self.assertEqual(p.count(" refusing: "), 1)
        h = self.health()
        self.assertEqual((h["failing"], h["reason"], h["since"], h["failed_dials"], h["failed_total"]),
                         (False, None, None, 0, 5))
        self.assertEqual(self.status_note(), [])
        self.assertEqual(self.metric(mport, "quillmoth_target_failing"), 0)
        self.assertEqual(self.metric(mport, "quillmoth_target_dial_failures_total", reason="refused"), 5)
        # The events stream told each change as it came: failing at the first dial, then
        # recovered.
        changes = wait_for(lambda: (lambda hs: hs if len(hs) >= 2 else None)(events.target_health()),
                           what="two tunnel events")
        self.assertEqual([(h["failing"], h["failed_dials"]) for h in changes], [(True, 1), (False, 0)])

    def test_pin_mismatch_on_both_ways_to_a_tls_target(self):
        # A `tcp` tunnel dials its TLS target from the channel; a `tls` tunnel from its
        # local TLS listener, after the public connection's TLS ends there.
        certs = tempfile.mkdtemp(prefix="qm-pin-")
        self.addCleanup(shutil.rmtree, certs, True)
        cert, key = make_self_signed(certs, "target")
        other, _ = make_self_signed(certs, "other")
        _, target = spawn_s_server(self, cert, key)
        address = "127.0.0.1:%d" % target
        for kind in ("tcp", "tls"):
            with self.subTest(kind):
                p = self.up('[[tunnel]]\nname = "web"\ntype = "%s"\ntargetport = %d\ntls = true\n'
                            'tls_pin_cert = "%s"\n' % (kind, target, other))
                self.failed_connections(3)
                wait_for(lambda: self.health()["failed_dials"] == 3, what="three failed dials")
                h = self.health()
                self.assertEqual((h["failing"], h["reason"], h["failures"]["pin"]), (True, "pin", 3))
                self.assertEqual(p.count("Target %s failing the pin check: " % address), 1)
                self.assertEqual(self.metric(metrics_port(p), "quillmoth_target_dial_failures_total", reason="pin"), 3)
                p.stop()


if __name__ == "__main__":
    unittest.main()
