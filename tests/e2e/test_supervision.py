"""Supervision and observability, each switched on by its setting only: readiness,
state, watchdog and stop for systemd over a notification socket the test owns, log
lines as JSON objects, and the metrics endpoint (/metrics, /ready)."""
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from harness import BIN, ServiceCase, echo_roundtrip, new_signed_in_home, service_env, wait_for
from test_tunnel import TunnelBase

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # Debian's python3-prometheus-client, under an interpreter of another prefix
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

PLAIN_TIME = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
METRICS_LINE = re.compile(r"Metrics: http://([\d.]+):(\d+)/metrics$")


class NotifySocket:
    """A unix datagram socket in the role of systemd's notification socket: collects
    every message the client sends, each as a dict of its assignments."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qm-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.lock = threading.Lock()
        self.messages = []
        threading.Thread(target=self._receive, daemon=True).start()

    def _receive(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
            with self.lock:
                self.messages.append(fields)

    def all(self):
        with self.lock:
            return list(self.messages)

    def with_key(self, key):
        return [m for m in self.all() if key in m]

    def statuses(self):
        return [m["STATUS"] for m in self.with_key("STATUS")]

    def wait(self, key, value=None, count=1, timeout=30):
        """Waits for the count-th message that sets `key` (to `value`, when given)."""
        def found():
            hits = [m for m in self.with_key(key) if value is None or m[key] == value]
            return hits[count - 1] if len(hits) >= count else None
        try:
            return wait_for(found, timeout, what="%s=%s" % (key, value or "..."))
        except AssertionError:
            raise AssertionError("no %s=%s among %r" % (key, value, self.all())) from None

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def http_get(port, path):
    """(status, body) of GET http://127.0.0.1:port/path."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def metrics_port(p):
    return int(METRICS_LINE.search(p.wait_line("Metrics: http://")).group(2))


def samples(port):
    """The metrics text parsed by Prometheus' own parser: {(name, labels): value}."""
    status, text = http_get(port, "/metrics")
    assert status == 200, (status, text)
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def tunnel_figures(port, tunnel=None):
    """The figures of one tunnel (all of `tcp`, or the one labelled `tunnel` in `up`)."""
    label = (("tunnel", tunnel),) if tunnel else ()
    s = samples(port)

    def get(name, *extra):
        return s[(name, tuple(sorted(label + extra)))]
    return {
        "up": get("quillmoth_tunnel_up"),
        "open": get("quillmoth_public_connections_open"),
        "total": get("quillmoth_public_connections_total"),
        "to_target": get("quillmoth_forwarded_bytes_total", ("direction", "to_target")),
        "to_public": get("quillmoth_forwarded_bytes_total", ("direction", "to_public")),
        "reconnects": sum(v for (name, labels), v in s.items()
                          if name == "quillmoth_reconnects_total" and set(label) <= set(labels)),
        "latency": get("quillmoth_connect_latency_seconds"),
    }


class Notify(TunnelBase):
    def setUp(self):
        super().setUp()
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)

    def test_ready_once_the_tunnel_serves_reconnect_status_watchdog_and_stop(self):
        # The server refuses the configuration: the SSH session is up, the tunnel is not.
        self.service.fault(refuse_config="maintenance")
        p = self.start("--max-retry-interval", "1s", "--max-retry-count", "-1",
                       env={"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "400000"})
        p.wait_line("client: Connection error: config refused: maintenance", count=2)
        self.notify.wait("STATUS", "Reconnecting (attempt 2): config refused: maintenance")
        # The watchdog hears from the loop while the client retries on its own.
        self.notify.wait("WATCHDOG", "1", count=3)
        self.assertEqual(self.notify.with_key("READY"), [])

        self.service.fault(refuse_config="")
        ready = self.notify.wait("READY", "1")
        self.assertEqual(ready["STATUS"], "Tunnel up")
        # Ready means the public port serves.
        self.assertEqual(echo_roundtrip(self.public_port, b"first"), b"first")

        # A dropped connection is reported, then the tunnel is up again; READY stays one.
        seen = len(self.notify.statuses())
        self.service.control("/drop", {"what": "all"})
        p.wait_line("Latency: ", count=2)
        # The attempts count on from the refused ones: the tunnel was up for less than 5 s.
        wait_for(lambda: self.notify.statuses()[seen:] == ["Reconnecting (attempt 3): disconnected", "Tunnel up"],
                 what="reconnect statuses")
        self.assertEqual(echo_roundtrip(self.public_port, b"second"), b"second")
        self.assertEqual(len(self.notify.with_key("READY")), 1)

        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        self.notify.wait("STOPPING", "1")
        # STOPPING is the last word apart from the watchdog.
        last = [m for m in self.notify.all() if "WATCHDOG" not in m][-1]
        self.assertEqual(last.get("STOPPING"), "1", self.notify.all())


class JSONLogs(TunnelBase):
    def run_scenario(self, env, *extra):
        """Start, one public connection, a forced drop and the reconnect, SIGINT; the log."""
        p = self.start("--max-retry-interval", "1s", *extra, env=env)
        p.wait_line("Latency: ")
        self.assertEqual(echo_roundtrip(self.public_port, b"ping"), b"ping")
        self.service.control("/drop", {"what": "all"})
        p.wait_line("Latency: ", count=2)
        self.assertEqual(echo_roundtrip(self.public_port, b"pong"), b"pong")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        return p.log()

    @staticmethod
    def comparable(line):
        """A line without what differs from run to run: latencies and numbers."""
        line = re.sub(r"Latency: \S+", "Latency: X", line)
        return re.sub(r"\d+", "N", line)

    def parse(self, line):
        obj = json.loads(line)
        self.assertEqual(sorted(obj), ["level", "msg", "prefix", "time"], line)
        when = datetime.datetime.fromisoformat(obj["time"].replace("Z", "+00:00"))
        self.assertIsNotNone(when.tzinfo, line)
        self.assertRegex(obj["time"], r"T\d\d:\d\d:\d\d\.\d{6}", line)
        return obj

    def test_every_line_is_one_object_saying_what_the_plain_line_says(self):
        plain = self.run_scenario(None)
        self.assertTrue(all(PLAIN_TIME.match(l) for l in plain), plain)
        as_json = [self.parse(l) for l in self.run_scenario({"QUILLMOTH_LOG_FORMAT": "json"})]
        # The same lines in the same order: the prefix and the message make the plain text.
        rebuilt = [(o["prefix"] + ": " if o["prefix"] else "") + o["msg"] for o in as_json]
        # The dropped connection ends with a FIN or, when the service still had bytes of
        # ours unread, a reset ("Connection error: connection reset by peer"): that one
        # line may come in either run.
        reset = "client: Connection error: connection reset by peer"
        self.assertEqual([self.comparable(l) for l in rebuilt if l != reset],
                         [self.comparable(PLAIN_TIME.sub("", l)) for l in plain if not l.endswith(reset)])
        self.assertIn("client: Retrying in 1s...", rebuilt)
        self.assertEqual({o["level"] for o in as_json if o["msg"] != reset[len("client: "):]}, {"info"})
        self.assertEqual({o["level"] for o in as_json if o["msg"] == reset[len("client: "):]} - {"error"}, set())
        self.assertIn("client", {o["prefix"] for o in as_json})

    def test_levels_of_debug_error_and_fatal_lines(self):
        self.service.fault(refuse_config="maintenance")
        p = self.start("--max-retry-count", "0", "-v", env={"QUILLMOTH_LOG_FORMAT": "json"})
        self.assertEqual(p.wait(), 0)
        lines = [self.parse(l) for l in p.log()]
        levels = {o["msg"]: o["level"] for o in lines}
        self.assertEqual(levels["Handshaking..."], "debug")
        self.assertEqual(levels["Connection error: config refused: maintenance"], "error")
        self.assertEqual(levels["Give up"], "info")
        self.assertEqual({o["prefix"] for o in lines if o["msg"] == "Handshaking..."}, {"client"})

        # A fatal line; a line feed and quotes of the message stay inside its one line.
        p = self.start("--remote", 'R:"x"\ny', env={"QUILLMOTH_LOG_FORMAT": "json"})
        self.assertEqual(p.wait(), 1)
        *_, fatal = [self.parse(l) for l in p.log()]
        self.assertEqual((fatal["level"], fatal["prefix"]), ("fatal", ""))
        self.assertTrue(fatal["msg"].startswith("Failed to decode remote 'R:\"x\"\ny': "), fatal)


class Metrics(TunnelBase):
    def test_exact_counters_and_ready_that_follows_the_tunnel(self):
        p = self.start("--max-retry-interval", "1s", "--max-retry-count", "-1",
                       env={"QUILLMOTH_METRICS_ADDR": "127.0.0.1:0"})
        port = metrics_port(p)
        p.wait_line("Latency: ")
        self.assertEqual(http_get(port, "/ready"), (200, "ready\n"))
        f = tunnel_figures(port)
        self.assertEqual((f["up"], f["total"], f["open"], f["reconnects"]), (1, 0, 0, 0))
        self.assertGreater(f["latency"], 0)
        self.assertEqual(samples(port)[("quillmoth_build_info", (("version", "v0.0.5-alpha"),))], 1)
        self.assertEqual(http_get(port, "/metrics/x")[0], 404)
        self.assertEqual(http_get(port, "/")[0], 404)

        # An open connection counts as open; bytes count when it closes.
        with socket.create_connection(("127.0.0.1", self.public_port), timeout=20) as s:
            s.sendall(b"x" * 10)
            self.assertEqual(s.recv(10), b"x" * 10)
            wait_for(lambda: tunnel_figures(port)["open"] == 1, what="one open connection")
        sizes = [1, 1000, 300000]
        for n in sizes:
            self.assertEqual(len(echo_roundtrip(self.public_port, os.urandom(n))), n)
        want = {"open": 0, "total": 4, "to_target": 10 + sum(sizes), "to_public": 10 + sum(sizes)}
        wait_for(lambda: {k: tunnel_figures(port)[k] for k in want} == want, 20,
                 what="%r, have %r" % (want, tunnel_figures(port)))

        # A forced drop: one reconnect, and ready again afterwards.
        self.service.control("/drop", {"what": "all"})
        p.wait_line("Latency: ", count=2)
        wait_for(lambda: http_get(port, "/ready")[0] == 200, what="ready after the reconnect")
        self.assertEqual(tunnel_figures(port)["reconnects"], 1)
        self.assertEqual(tunnel_figures(port)["total"], 4)
        self.assertEqual(samples(port)[("quillmoth_reconnects_total", (("reason", "disconnected"),))], 1)

        # While the server refuses the tunnel, not ready; ready again once it accepts.
        self.service.fault(refuse_config="maintenance")
        self.service.control("/drop", {"what": "all"})
        wait_for(lambda: http_get(port, "/ready") == (503, "not ready\n"), what="not ready")
        self.assertEqual(tunnel_figures(port)["up"], 0)
        p.wait_line("config refused: maintenance")
        self.service.fault(refuse_config="")
        wait_for(lambda: http_get(port, "/ready")[0] == 200, what="ready again")
        self.assertGreaterEqual(tunnel_figures(port)["reconnects"], 3)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_bad_address_ends_the_client_before_it_connects(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        in_use = "127.0.0.1:%d" % taken.getsockname()[1]
        cases = [
            ("9100", 'Invalid QUILLMOTH_METRICS_ADDR "9100": want host:port'),
            ("127.0.0.1:70000", 'Invalid QUILLMOTH_METRICS_ADDR "127.0.0.1:70000": the port must be'),
            ("::1:9100", "write an IPv6 address in brackets"),
            ("no-such-host.invalid:9100", 'Invalid QUILLMOTH_METRICS_ADDR "no-such-host.invalid:9100": '),
            (in_use, "QUILLMOTH_METRICS_ADDR: listen tcp %s: bind: Address already in use" % in_use),
        ]
        for value, line in cases:
            with self.subTest(value=value):
                p = self.start(env={"QUILLMOTH_METRICS_ADDR": value})
                self.assertEqual(p.wait(), 1)
                log = p.log()
                self.assertEqual(len(log), 1, log)
                self.assertIn(line, log[0])
        self.assertEqual(self.service.records()["websockets"], [])


class Commands(ServiceCase):
    """`tcp` and `up` as a supervisor runs them: the public address in the status, one
    READY for all tunnels of `up`, and metrics labelled by tunnel."""

    @classmethod
    def service_args(cls):
        return ("-user", "alice:pw:alice@example.com")

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)
        self.env = service_env(self.service, self.home, NOTIFY_SOCKET=self.notify.path,
                               QUILLMOTH_METRICS_ADDR="127.0.0.1:0")
        self.service.control("/records/clear", {})
        super().setUp()

    @staticmethod
    def public_address(p, name=""):
        line = p.wait_line(name + "client: Remote tunnel: tcp://")
        return re.search(r"(tcp://[^ ]+) -> ", line).group(1)

    def test_tcp_tells_its_public_address(self):
        p = self.spawn([BIN, "tcp", "--targetport", str(self.echo.port)], env=self.env)
        address = self.public_address(p)
        ready = self.notify.wait("READY", "1")
        self.assertEqual(ready["STATUS"], "Tunnel up: " + address)
        port = int(address.rsplit(":", 1)[1])
        self.assertEqual(echo_roundtrip(port, b"hello"), b"hello")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        self.notify.wait("STOPPING", "1")

        # A bad metrics address ends the command before the gateway is asked.
        self.service.control("/records/clear", {})
        r = subprocess.run([BIN, "tcp", "--targetport", "80"], env=dict(self.env, QUILLMOTH_METRICS_ADDR="nowhere"),
                           capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b'Invalid QUILLMOTH_METRICS_ADDR "nowhere"', r.stderr)
        self.assertEqual(self.service.records()["gateway"], [])

    def test_up_is_ready_when_every_tunnel_is(self):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('[[tunnel]]\nname = "alpha"\ntype = "tcp"\ntargetport = %d\n\n'
                    '[[tunnel]]\nname = "beta"\ntype = "tcp"\ntargetport = %d\n' % (self.echo.port, self.echo.port))
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        port = metrics_port(p)
        alpha, beta = self.public_address(p, "alpha: "), self.public_address(p, "beta: ")
        ready = self.notify.wait("READY", "1")
        self.assertEqual(ready["STATUS"], "2 of 2 tunnels up: alpha %s, beta %s" % (alpha, beta))
        # The first tunnel up is told of, but the process is not ready before the second.
        first = self.notify.with_key("STATUS")[0]
        self.assertRegex(first["STATUS"], r"^1 of 2 tunnels up: (alpha|beta) tcp://")
        self.assertNotIn("READY", first)
        self.assertEqual(http_get(port, "/ready")[0], 200)
        self.assertEqual(echo_roundtrip(int(beta.rsplit(":", 1)[1]), b"to beta"), b"to beta")
        wait_for(lambda: tunnel_figures(port, "beta")["to_public"] == 7, what="beta's bytes")
        self.assertEqual(tunnel_figures(port, "alpha")["total"], 0)
        self.assertEqual(tunnel_figures(port, "beta")["total"], 1)
        self.assertEqual(tunnel_figures(port, "alpha")["up"], 1)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        self.notify.wait("STOPPING", "1")


if __name__ == "__main__":
    unittest.main()
