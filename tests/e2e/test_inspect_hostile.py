"""HTTP inspection under hostile input, against the local service: bytes that are not
UTF-8 in every captured field reach the API, the events stream, the HAR and
`status --requests` without ending the process; `inspect` switched in a reloaded file
applies in place; a replaced tunnel stays inspected; and in Chromium, "Copy as curl"
of hostile exchanges pasted into bash runs nothing and hides secret values."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, LocalService, ProcessCase, free_port, new_signed_in_home, run_tool, service_env, wait_for
from test_inspect import RecordingTarget, UnixHTTP, talk
from test_signup_browser import BROWSER_DIR, missing_browser

# What the target answers, by the first segment of the path: a reason phrase, a
# header and a trailer that are not UTF-8.
ANSWERS = {
    b"/reason": b"HTTP/1.1 200 \xff\xfe bad\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
    b"/resp-header": b"HTTP/1.1 200 OK\r\nX-Tag: \x9b31m\xc0\xaf\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
    b"/resp-trailer": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nConnection: close\r\n\r\n"
                       b"2\r\nok\r\n0\r\nX-Sum: \xed\xa0\x80\r\n\r\n"),
}
PLAIN = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"

# One request per captured field, each with bytes that are not UTF-8 (or, where the
# parser admits only tokens, characters a shell would act on).
HOSTILE = [
    ("method", b"`touch$IFS'x'` / HTTP/1.1\r\nHost: app.example\r\nConnection: close\r\n\r\n"),
    ("path", b"GET /\xff/x HTTP/1.1\r\nHost: app.example\r\nConnection: close\r\n\r\n"),
    ("host", b"GET /host HTTP/1.1\r\nHost: \x9b\r\nConnection: close\r\n\r\n"),
    ("header name", b"GET /name HTTP/1.1\r\nHost: a\r\nX-`$IFS`|&'!: 1\r\nConnection: close\r\n\r\n"),
    ("header value", b"GET /value HTTP/1.1\r\nHost: a\r\nX-A: \xc0\xaf\xe2\x82\r\nConnection: close\r\n\r\n"),
    ("upgrade", b"GET /up HTTP/1.1\r\nHost: a\r\nUpgrade: \xf4\x90\x80\x80\r\nConnection: close\r\n\r\n"),
    ("request trailer", b"POST /trailer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                        b"2\r\nhi\r\n0\r\nX-Sum: \xff\r\n\r\n"),
    ("reason", b"GET /reason HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("response header", b"GET /resp-header HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("response trailer", b"GET /resp-trailer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
]


class RawTarget:
    """A target on loopback that reads one request per connection (to the end of its
    head, or of its chunked body) and writes back the bytes ANSWERS holds for it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(20)
            got = b""
            try:
                while not self._whole(got):
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    got += chunk
                path = got.split(b" ")[1] if got.count(b" ") >= 2 else b"/"
                conn.sendall(ANSWERS.get(path, PLAIN))
            except OSError:
                pass

    @staticmethod
    def _whole(got):
        end = got.find(b"\r\n\r\n")
        if end < 0:
            return False
        # A chunked body ends with its trailer section's empty line.
        return b"chunked" not in got[:end].lower() or got.find(b"\r\n\r\n", end + 4) >= 0

    def close(self):
        self.sock.close()


class EventReader:
    """GET /api/events on a control socket, read on a thread: every `request` event's
    data, and whether the stream is still open."""

    def __init__(self, path):
        self.events, self.raw, self.open = [], b"", True
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(60)
        self.sock.connect(path)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.raw += chunk
                for block in re.findall(rb"event: request\ndata: ([^\n]*)\n\n", chunk):
                    self.events.append(block)
        except OSError:
            pass
        self.open = False

    def close(self):
        self.sock.close()


class InspectHostile(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.raw = RawTarget()
        cls.target = RecordingTarget()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.raw.close()
        cls.target.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.runtime = os.path.join(self.home, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=self.runtime)
        self.config = os.path.join(self.home, "tunnels.toml")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_config(self, tunnels):
        with open(self.config, "w") as f:
            for name, port, extra in tunnels:
                f.write('[[tunnel]]\nname = "%s"\ntype = "tcp"\ntargetport = %d\n%s\n' % (name, port, extra))

    def start_up(self, tunnels):
        self.write_config(tunnels)
        p = self.spawn([BIN, "up", "--config", self.config], env=self.env)
        publics = {}
        for name, _, _ in tunnels:
            line = p.wait_line(name + ": client: Remote tunnel: tcp://")
            publics[name] = int(re.search(r"tcp://[^:]+:(\d+) -> ", line).group(1))
        out = run_tool([BIN, "status", "--json"], env=self.env, timeout=30).stdout.decode()
        self.sock = json.loads(out)[0]["socket"]
        return p, publics

    def api(self, method, path, body=None):
        conn = UnixHTTP(self.sock)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None)
            res = conn.getresponse()
            raw = res.read()
            return res.status, json.loads(raw) if raw else None
        finally:
            conn.close()

    def public_port(self, name):
        tunnels = self.api("GET", "/api/status")[1]["tunnels"]
        address = [t["public"] for t in tunnels if t["name"] == name and t["state"] == "up"]
        return int(address[0].rsplit(":", 1)[1]) if address and address[0] else None

    def test_bytes_that_are_not_utf8_reach_every_writer_and_the_process_lives(self):
        p, publics = self.start_up([("web", self.raw.port, "inspect = true")])
        events = EventReader(self.sock)  # an open dashboard tab
        wait_for(lambda: b"event: status" in events.raw, what="the events stream")
        for field, wire in HOSTILE:
            talk(publics["web"], wire, 1)
        page = p.wait_ready(lambda: (lambda r: r if len(r[1]["requests"]) >= len(HOSTILE) and all(
            x["complete"] or x["note"] for x in r[1]["requests"]) else None)(self.api("GET", "/api/requests")),
            what="every hostile exchange listed")[1]
        by_path = {r["path"]: r for r in page["requests"]}
        self.assertEqual(by_path["/\ufffd/x"]["utf8"], False)
        self.assertEqual(by_path["/host"]["host"], "\ufffd")
        self.assertIn("`touch$IFS'x'`", [r["method"] for r in page["requests"]])
        for r in page["requests"]:
            with self.subTest(path=r["path"]):
                status, detail = self.api("GET", "/api/requests/%s" % r["id"])
                self.assertEqual(status, 200)
                self.assertEqual(detail["id"], r["id"])
        flags = {r["path"]: r["utf8"] for r in page["requests"]}
        for path in ("/value", "/up", "/trailer", "/reason", "/resp-header", "/resp-trailer"):
            self.assertIs(flags[path], False, path)
        self.assertIs(flags["/name"], True)  # a token: odd, but UTF-8
        status, detail = self.api("GET", "/api/requests/%s" % by_path["/resp-trailer"]["id"])
        self.assertEqual(detail["response"]["trailers"], [{"name": "X-Sum", "value": "\ufffd\ufffd\ufffd"}])

        # The HAR, streamed, reads as JSON with every entry.
        conn = UnixHTTP(self.sock)
        conn.request("GET", "/api/requests.har")
        res = conn.getresponse()
        self.assertEqual((res.status, res.getheader("Transfer-Encoding")), (200, "chunked"))
        har = json.loads(res.read())
        conn.close()
        self.assertEqual(len(har["log"]["entries"]), len(HOSTILE))

        # The terminal: no control byte, the table drawn.
        out = run_tool([BIN, "status", "--requests"], env=self.env, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIsNone(re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", out.stdout), out.stdout)
        self.assertIn(b"/\xef\xbf\xbd/x", out.stdout)

        # The events stream got each as JSON and is still open; the process serves on.
        wait_for(lambda: len(events.events) >= len(HOSTILE), what="request events")
        for data in events.events:
            json.loads(data)
        self.assertTrue(events.open)
        self.assertIsNone(p.proc.poll(), p.describe())
        self.assertIn(b"200 OK", talk(publics["web"], b"GET /after HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 1))
        events.close()

    def reloaded(self, tunnels):
        """Writes the file anew and reloads it: each tunnel's (change, outcome)."""
        self.write_config(tunnels)
        status, answer = self.api("POST", "/api/reload")
        self.assertEqual(status, 200, answer)
        return {t["name"]: (t["change"], t["outcome"]) for t in answer["reload"]["tunnels"]}

    def test_inspect_switched_in_a_reloaded_file_applies_in_place(self):
        port = self.target.port
        p, publics = self.start_up([("web", port, "inspect = true")])
        talk(publics["web"], b"GET /before HTTP/1.1\r\nHost: a\r\n\r\n", 1)
        wait_for(lambda: self.api("GET", "/api/requests?tunnel=web")[1]["requests"], what="/before recorded")
        # `inspect = false` alone: the same session goes on, no longer inspected.
        self.assertEqual(self.reloaded([("web", port, "inspect = false")])["web"], ("changed", "kept"))
        self.assertEqual(self.public_port("web"), publics["web"])
        self.assertNotIn("web", self.api("GET", "/api/requests")[1]["inspect"]["tunnels"])
        talk(publics["web"], b"GET /private HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer do-not-keep\r\n\r\n", 1)
        # And on again, in place too.
        self.assertEqual(self.reloaded([("web", port, "inspect = true")])["web"], ("changed", "kept"))
        talk(publics["web"], b"GET /again HTTP/1.1\r\nHost: a\r\n\r\n", 1)
        paths = wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(
            [x["path"] for x in self.api("GET", "/api/requests?tunnel=web")[1]["requests"]]), what="/again recorded")
        self.assertEqual(paths, ["/again", "/before"])
        self.assertIsNone(p.proc.poll())

    def test_a_tunnel_replaced_by_a_reload_stays_inspected(self):
        port = self.target.port
        p, publics = self.start_up([("api", port, "inspect = true")])
        # A changed tunnel is replaced by a new session: it stays inspected.
        self.assertEqual(self.reloaded([("api", port, "inspect = true\nmax_connections = 50")])["api"], ("changed", "up"))
        api_port = p.wait_ready(lambda: self.public_port("api"), what="the new api tunnel")
        self.assertIn("api", self.api("GET", "/api/requests")[1]["inspect"]["tunnels"])
        talk(api_port, b"GET /replaced HTTP/1.1\r\nHost: a\r\n\r\n", 1)
        listed = wait_for(lambda: self.api("GET", "/api/requests?tunnel=api")[1]["requests"], what="/replaced recorded")
        self.assertEqual(listed[0]["path"], "/replaced")
        status, again = self.api("POST", "/api/requests/%s/replay" % listed[0]["id"], {})
        self.assertEqual(status, 200, again)


class CopyAsCurlInChromium(ProcessCase):
    """The page's "Copy as curl" on hostile exchanges, run in bash; secret values masked."""

    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.raw = RawTarget()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.raw.close()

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
    def test_copied_curl_runs_nothing_and_keeps_arguments(self):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\ninspect = true\n' % self.raw.port)
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        port = int(re.search(r"tcp://[^:]+:(\d+) -> ", p.wait_line("web: client: Remote tunnel: tcp://")).group(1))
        out = run_tool([BIN, "status"], env=self.env, timeout=30).stdout.decode()
        address = re.search(r"http://127\.0\.0\.1:%d/#token=[0-9a-f]{64}" % self.admin_port, out).group(0)
        work = tempfile.mkdtemp(prefix="qm-curl-", dir=self.home)
        shot = os.environ.get("QUILLMOTH_SCREENSHOT_DIR", os.path.join(self.home, "screens"))
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "requests_hostile.mjs"), "--url", address,
                              "--port", str(port), "--workdir", work,
                              "--screenshot", os.path.join(shot, "requests-secrets.png")],
                             env=self.env, capture_output=True, text=True, timeout=240)
        print("\n" + run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(os.listdir(work), [], "the pasted commands left files behind")


if __name__ == "__main__":
    unittest.main()
