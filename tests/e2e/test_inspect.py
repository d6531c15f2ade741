"""HTTP inspection of `up` tunnels against the local service: exchanges through an
inspected tcp and tls tunnel listed by the API, the target's bytes unchanged by
inspection, replay, HAR, `status --requests`, the budget, and hostile input."""
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import threading

import unittest

from harness import (BIN, EchoServer, LocalService, ProcessCase, echo_roundtrip, free_port, new_signed_in_home, run_tool,
                     service_env, wait_for)
from test_signup_browser import BROWSER_DIR, missing_browser


class RecordingReader:
    """A handler's rfile that keeps a copy of every byte read."""

    def __init__(self, raw, sink):
        self.raw, self.sink = raw, sink

    def readline(self, *a):
        b = self.raw.readline(*a)
        self.sink.extend(b)
        return b

    def read(self, *a):
        b = self.raw.read(*a)
        self.sink.extend(b)
        return b

    def close(self):
        self.raw.close()


class RecordingTarget:
    """An HTTP/1.1 server on loopback that keeps the bytes of each connection and
    answers a POST with JSON naming the body's SHA-256, a GET with a short text."""

    def __init__(self):
        outer = self
        self.received = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                sink = bytearray()
                outer.received.append(sink)
                self.rfile = RecordingReader(self.rfile, sink)

            def answer(self, status, ctype, body):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_GET(self):
                status = 404 if self.path.startswith("/missing") else 500 if self.path.startswith("/error") else 200
                self.answer(status, "text/plain", b"hello " + self.path.encode())

            do_HEAD = do_GET

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
                    return self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size > 1 << 30:
                        return None
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b""):
                            pass  # trailers
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()

            def do_POST(self):
                body = self.read_body()
                if body is None:
                    self.close_connection = True
                    return self.answer(400, "text/plain", b"bad chunk")
                self.answer(201, "application/json",
                            json.dumps({"sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}).encode())

            do_PUT = do_POST

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=30)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(30)
        self.sock.connect(self.path)


def talk(port, data, want_answers, timeout=20):
    """Sends `data` on a new connection to the public port and reads until
    `want_answers` HTTP status lines came back (or the peer closed)."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        while got.count(b"HTTP/1.1 ") < want_answers:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


# Keep-alive, a chunked body with a trailer, and pipelining in one connection.
WIRE = (b"GET /one?x=1 HTTP/1.1\r\nHost: app.example\r\n\r\n"
        b"POST /hook HTTP/1.1\r\nHost: app.example\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\nX-Sum: 9\r\n\r\n"
        b"HEAD /three HTTP/1.1\r\nHost: app.example\r\n\r\n")


class Inspect(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.target = RecordingTarget()
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.target.close()
        cls.echo.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.runtime = os.path.join(self.home, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=self.runtime,
                               QUILLMOTH_INSPECT_MAX_BYTES=str(2 << 20))
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    def start_up(self):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('''
[[tunnel]]
name = "web"
type = "tcp"
targetport = %d
inspect = true

[[tunnel]]
name = "plain"
type = "tcp"
targetport = %d

[[tunnel]]
name = "secure"
type = "tls"
targetport = %d
inspect = true

[[tunnel]]
name = "echo"
type = "tcp"
targetport = %d
inspect = true
''' % (self.target.port, self.target.port, self.target.port, self.echo.port))
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        publics = {}
        for name in ("web", "plain", "secure", "echo"):
            p.wait_line(name + ": client: Latency: ")
            line = p.wait_line(name + ": client: Remote tunnel: tcp://")
            m = re.search(r"tcp://([^:]+):(\d+) -> ", line)
            publics[name] = (m.group(1), int(m.group(2)))
        return p, publics

    def socket_path(self):
        out = run_tool([BIN, "status", "--json"], env=self.env, timeout=30).stdout.decode()
        return json.loads(out)[0]["socket"]

    def api(self, method, path, body=None):
        conn = UnixHTTP(self.sock)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None)
            res = conn.getresponse()
            return res.status, json.loads(res.read() or b"null")
        finally:
            conn.close()

    def listed(self, query=""):
        status, page = self.api("GET", "/api/requests" + query)
        self.assertEqual(status, 200, page)
        return page

    def wait_listed(self, query, n):
        return wait_for(lambda: (lambda p: p if len(p["requests"]) >= n and all(
            r["duration_ms"] is not None for r in p["requests"]) else None)(self.listed(query)),
                        what="%d finished exchanges for %s" % (n, query))

    def test_inspected_tunnels_api_replay_har_and_status(self):
        p, publics = self.start_up()
        self.sock = self.socket_path()

        # The target receives the same bytes through an inspected and a plain tunnel.
        before = len(self.target.received)
        answers = talk(publics["web"][1], WIRE, 3)
        self.assertEqual(answers.count(b"HTTP/1.1 20"), 3, answers)
        talk(publics["plain"][1], WIRE, 3)
        wait_for(lambda: len(self.target.received) >= before + 2 and all(
            len(r) == len(WIRE) for r in self.target.received[before:]), what="the target's bytes")
        digests = {hashlib.sha256(bytes(r)).hexdigest() for r in self.target.received[before:]}
        self.assertEqual(digests, {hashlib.sha256(WIRE).hexdigest()})

        page = self.wait_listed("?tunnel=web", 3)
        self.assertEqual([r["method"] for r in page["requests"]], ["HEAD", "POST", "GET"])  # newest first
        head, post, get = page["requests"]
        self.assertEqual((get["path"], get["host"], get["status"], get["tunnel"]), ("/one?x=1", "app.example", 200, "web"))
        self.assertEqual(post["status"], 201)
        self.assertEqual(post["request_size"], 7)
        self.assertEqual(head["response_size"], 0)
        self.assertEqual(self.listed("?tunnel=plain")["requests"], [])
        self.assertEqual(len(self.listed("?tunnel=web&method=post&status=2xx&q=hook")["requests"]), 1)

        status, detail = self.api("GET", "/api/requests/%s" % post["id"])
        self.assertEqual(status, 200)
        self.assertEqual(detail["request"]["body"]["data"], '{"a":1}')
        self.assertEqual(detail["request"]["trailers"], [{"name": "X-Sum", "value": "9"}])
        self.assertEqual(json.loads(detail["response"]["body"]["data"])["size"], 7)

        # Through the tls tunnel: the client ends the public TLS, so it sees the HTTP.
        host, port = publics["secure"]
        out = run_tool(["curl", "-sS", "--max-time", "20", "--cacert", self.service.ca_file, "--resolve",
                        "%s:%d:127.0.0.1" % (host, port), "-H", "Content-Type: application/json", "--data",
                        '{"event":"paid"}', "https://%s:%d/webhook" % (host, port)])
        self.assertEqual(out.returncode, 0, out.stderr)
        secure = self.wait_listed("?tunnel=secure", 1)["requests"][0]
        self.assertEqual((secure["method"], secure["path"], secure["status"]), ("POST", "/webhook", 201))

        # Replay, as it was and edited: the target answers again, recorded as replays.
        received = len(self.target.received)
        status, again = self.api("POST", "/api/requests/%s/replay" % post["id"], {})
        self.assertEqual(status, 200, again)
        self.assertEqual((again["replay_of"], again["status"]), (post["id"], 201))
        self.assertEqual(json.loads(again["response"]["body"]["data"])["size"], 7)
        status, edited = self.api("POST", "/api/requests/%s/replay" % secure["id"],
                                  {"path": "/webhook?try=2", "body": '{"event":"refunded"}'})
        self.assertEqual(status, 200, edited)
        self.assertEqual(json.loads(edited["response"]["body"]["data"])["sha256"],
                         hashlib.sha256(b'{"event":"refunded"}').hexdigest())
        self.assertEqual(len(self.target.received), received + 2)
        self.assertEqual(self.api("POST", "/api/requests/999999/replay", {})[0], 404)
        self.assertEqual(self.api("POST", "/api/requests/%s/replay" % post["id"], {"path": "/a b"})[0], 409)

        # The HAR holds what is kept.
        status, har = self.api("GET", "/api/requests.har")
        self.assertEqual(status, 200)
        urls = [e["request"]["url"] for e in har["log"]["entries"]]
        self.assertIn("http://app.example/one?x=1", urls)
        self.assertIn("https://%s:%d/webhook" % (host, port), urls)
        self.assertEqual(har["log"]["version"], "1.2")

        # The switch: off, a new connection is not recorded; on again, it is.
        self.assertEqual(self.api("POST", "/api/tunnels/web/inspect", {"on": False})[0], 200)
        talk(publics["web"][1], b"GET /unseen HTTP/1.1\r\nHost: app.example\r\n\r\n", 1)
        self.assertEqual(self.api("POST", "/api/tunnels/web/inspect", {"on": True})[0], 200)
        talk(publics["web"][1], b"GET /seen HTTP/1.1\r\nHost: app.example\r\n\r\n", 1)
        paths = [r["path"] for r in self.wait_listed("?tunnel=web", 4)["requests"]]
        self.assertIn("/seen", paths)
        self.assertNotIn("/unseen", paths)
        self.assertEqual(self.api("POST", "/api/tunnels/nope/inspect", {"on": True})[0], 404)

        table = run_tool([BIN, "status", "--requests"], env=self.env, timeout=30).stdout.decode()
        print("\n" + table)
        self.assertRegex(table, r"TIME +TUNNEL +METHOD +PATH +STATUS +DURATION +SIZE")
        self.assertRegex(table, r"secure +POST +/webhook\?try=2 \(replay of \d+\) +201")
        as_json = json.loads(run_tool([BIN, "status", "--requests", "--json"], env=self.env, timeout=30).stdout)
        self.assertEqual(as_json[0]["requests"]["requests"][0]["path"], "/seen")

        # --watch: the kept exchanges first, then each new one as a line of its own, once.
        watch = self.spawn([BIN, "status", "--requests", "--watch"], env=self.env)
        lines = lambda text: [l for l in watch.stdout() if text in l]
        wait_for(lambda: lines("/seen"), what="/seen in the watch")
        talk(publics["web"][1], b"GET /followed HTTP/1.1\r\nHost: app.example\r\n\r\n", 1)
        wait_for(lambda: lines("/followed"), what="/followed in the watch")
        self.assertEqual(len(lines("/seen")), 1)

    def test_hostile_clients_leave_bytes_flowing_and_memory_bounded(self):
        p, publics = self.start_up()
        self.sock = self.socket_path()
        # Not HTTP: the echo target gets and returns the bytes unchanged.
        blob = bytes(range(256)) * 64
        got = echo_roundtrip(publics["echo"][1], blob)
        self.assertEqual(got, blob)
        # Oversized and malformed heads: the target still gets the bytes and answers
        # (a 4xx, or for the HTTP/2 preface a page of its own).
        port = publics["web"][1]
        hostile = [
            b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"x" * (70 << 10) + b"\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: a\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(90)) + b"\r\n",
            b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        ]
        for data in hostile:
            answer = talk(port, data, 1)
            self.assertTrue(answer.startswith(b"HTTP/1.") or b"Error code" in answer, (data[:40], answer[:80]))
        # Large bodies, many times over the budget of 2 MiB: what is kept stays within it.
        body = b"z" * (256 << 10)
        for i in range(40):
            answer = talk(port, b"POST /big/%d HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % (i, len(body)) + body, 1)
            self.assertIn(b"201", answer[:20])
        page = self.wait_listed("?tunnel=web&q=/big/39", 1)
        budget = page["inspect"]
        self.assertLessEqual(budget["kept_bytes"], 2 << 20)
        self.assertGreater(budget["dropped"], 0)
        self.assertEqual(page["requests"][0]["request_size"], len(body))
        status, detail = self.api("GET", "/api/requests/%s" % page["requests"][0]["id"])
        self.assertTrue(detail["request"]["body"]["truncated"])
        self.assertEqual(self.api("POST", "/api/requests/%s/replay" % detail["id"], {})[0], 409)


class InspectInChromium(ProcessCase):
    """The Requests view of the page, used in Chromium (browser/requests.mjs)."""

    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.target = RecordingTarget()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.target.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        self.admin_port = free_port()
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=runtime,
                               QUILLMOTH_ADMIN_ADDR="127.0.0.1:%d" % self.admin_port)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    @unittest.skipIf(missing_browser(), missing_browser())
    def test_requests_view(self):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\n' % self.target.port)
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        p.wait_line("web: client: Latency: ")
        port = int(re.search(r"tcp://[^:]+:(\d+) -> ", p.wait_line("web: client: Remote tunnel: tcp://")).group(1))
        out = run_tool([BIN, "status"], env=self.env, timeout=30).stdout.decode()
        address = re.search(r"http://127\.0\.0\.1:%d/#token=[0-9a-f]{64}" % self.admin_port, out).group(0)
        shot = os.environ.get("QUILLMOTH_SCREENSHOT_DIR", os.path.join(self.home, "screens"))
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "requests.mjs"), "--url", address, "--tunnel", "web",
                              "--port", str(port), "--screenshot", os.path.join(shot, "requests-view.png")],
                             env=self.env, capture_output=True, text=True, timeout=180)
        print("\n" + run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
