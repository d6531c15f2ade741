"""The dashboard of QUILLMOTH_ADMIN_ADDR against a running `quillmoth up` and the local
service: the listener's access checks over plain HTTP, then the page in headless
Chromium (tests/e2e/browser/dashboard.mjs), opened with the one-time link that
`quillmoth status` prints; the page's layout at four window widths and its report of a
failed reload against a stand-in API (dashboard_layout.mjs)."""
import http.client
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import socket
import tempfile
import threading
import time
import unittest

import harness
from harness import (BIN, EchoServer, LocalService, ProcessCase, free_port, new_signed_in_home, run_tool, service_env,
                     wait_for)
from test_signup_browser import BROWSER_DIR, missing_browser
from test_status import ask
from test_up import CuttingProxy, NamedHTTPServer

SCRIPT = os.path.join(BROWSER_DIR, "dashboard.mjs")


class BrowserSession:
    """dashboard.mjs in a session of its own, its output lines collected as they come
    and its standard input open for the test's go-ahead."""

    def __init__(self, args, env):
        self.lines = []
        self.err = []
        self.proc = subprocess.Popen(["node", SCRIPT, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True, text=True)
        self.readers = []
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err)):
            t = threading.Thread(target=lambda s=stream, k=sink: [k.append(l.rstrip("\n")) for l in s], daemon=True)
            t.start()
            self.readers.append(t)

    def output(self):
        return "\n".join(self.lines + self.err)

    def wait_line(self, prefix, timeout=90):
        def seen():
            line = next((l for l in self.lines if l.startswith(prefix)), None)
            if line is None and self.proc.poll() is not None:
                raise AssertionError("the browser script ended:\n" + self.output())
            return line
        return wait_for(seen, timeout, what="%r from the browser script" % prefix)

    def go(self):
        try:
            self.proc.stdin.write("go\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            self.proc.wait(30)
            raise AssertionError("the browser script ended early:\n" + self.output())

    def finish(self, timeout=120):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the browser script ran over %d s:\n%s" % (timeout, self.output()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # its browser is closed with it
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.readers:
            t.join(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class Dashboard(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.echo = EchoServer()
        cls.named = {name: NamedHTTPServer(name) for name in ("beta", "gamma")}

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.echo.close()
        for s in cls.named.values():
            s.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.admin_port = free_port()
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=os.path.join(self.home, "run"),
                               QUILLMOTH_ADMIN_ADDR="127.0.0.1:%d" % self.admin_port)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.proxy = CuttingProxy()
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.proxy.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start_up(self):
        path = os.path.join(self.home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('''
[[tunnel]]
name = "alpha"
type = "tcp"
targetport = %d

[[tunnel]]
name = "beta"
type = "tcp"
targetport = %d

[[tunnel]]
name = "gamma"
type = "tcp"
targetport = %d
proxy = "%s"
''' % (self.echo.port, self.named["beta"].port, self.named["gamma"].port, self.proxy.url))
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        publics = {}
        for name in ("alpha", "beta", "gamma"):
            line = p.wait_line(name + ": client: Remote tunnel: tcp://")
            publics[name] = re.search(r"(tcp://[^:]+:\d+) -> ", line).group(1)
        p.wait_line("Dashboard: http://127.0.0.1:%d/" % self.admin_port)
        return p, publics

    def page_address(self):
        """The dashboard's one-time link and its token, as `quillmoth status` prints them."""
        out = run_tool([BIN, "status"], env=self.env, timeout=30).stdout.decode()
        m = re.search(r"http://127\.0\.0\.1:%d/#token=([0-9a-f]{64})" % self.admin_port, out)
        self.assertIsNotNone(m, out)
        return m.group(0), m.group(1)

    def master_token(self, p):
        """The token for scripts, from the process's control socket."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "quillmoth", "%d.sock" % p.proc.pid)
        code, body = ask(path, "POST", "/api/dashboard/link")
        self.assertEqual(code, 200, body)
        return json.loads(body)["token"]

    def trade(self, link_token, origin=None):
        """POST /session as the page sends it (from its own origin unless another is given)."""
        own = "127.0.0.1:%d" % self.admin_port
        return self.request("POST", "/session", {"Host": own, "Origin": origin or "http://" + own,
                                                 "Authorization": "Bearer " + link_token, "Content-Length": "0"})

    def request(self, method, path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=20)
        try:
            conn.putrequest(method, path, skip_host=True)
            for k, v in (headers or {}).items():
                conn.putheader(k, v)
            conn.endheaders()
            res = conn.getresponse()
            return res.status, dict(res.getheaders()), res.read().decode()
        finally:
            conn.close()

    def test_access_checks_on_the_listener(self):
        p, _ = self.start_up()
        _, link = self.page_address()
        token = self.master_token(p)
        own = "127.0.0.1:%d" % self.admin_port
        bearer = "Bearer " + token
        # Readiness follows the tunnels' counters a moment after their log lines.
        wait_for(lambda: self.request("GET", "/ready", {"Host": own})[0] == 200, what="/ready without a token")
        cases = [
            # (method, path, headers, status)
            ("GET", "/", {"Host": "rebind.example:%d" % self.admin_port, "Authorization": bearer}, 403),
            ("GET", "/metrics", {"Host": "rebind.example:%d" % self.admin_port}, 403),
            # The page holds no secret; what it shows comes from the API.
            ("GET", "/", {"Host": own}, 200),
            ("GET", "/api/status", {"Host": own}, 401),
            ("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + "0" * 64}, 401),
            # A link token is no credential, and a cookie counts for nothing.
            ("GET", "/api/status", {"Host": own, "Cookie": "quillmoth_admin_%d=%s" % (self.admin_port, token)}, 401),
            ("GET", "/metrics", {"Host": own}, 200),
            ("GET", "/ready", {"Host": "localhost:%d" % self.admin_port}, 200),
            ("GET", "/api/status", {"Host": "localhost:%d" % self.admin_port, "Authorization": bearer}, 200),
            ("POST", "/api/tunnels/alpha/retry", {"Host": own, "Authorization": bearer, "Origin": "http://evil.example",
                                                  "Content-Length": "0"}, 403),
            # Let through: the router's own answer (alpha is not waiting to retry).
            ("POST", "/api/tunnels/alpha/retry", {"Host": own, "Authorization": bearer, "Origin": "http://" + own,
                                                  "Content-Length": "0"}, 409),
            # Links come from the control socket only.
            ("POST", "/api/dashboard/link", {"Host": own, "Authorization": bearer, "Content-Length": "0"}, 404),
            ("GET", "/nothing", {"Host": own, "Authorization": bearer}, 404),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, answer_headers, body = self.request(method, path, headers)
                self.assertEqual(got, status, body)
                self.assertFalse([h for h in answer_headers if h.lower().startswith("access-control-")])
                self.assertNotIn("Set-Cookie", answer_headers)
                self.assertNotIn(token, body)
        self.assertEqual(self.request("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + link})[0], 401)

        # The printed link's token opens one session, only from the page's own origin.
        self.assertEqual(self.trade(link, origin="http://evil.example")[0], 403)
        status, headers, body = self.trade(link)
        self.assertEqual(status, 200, body)
        self.assertNotIn("Set-Cookie", headers)
        session = json.loads(body)["session"]
        self.assertRegex(session, r"^[0-9a-f]{64}$")
        self.assertEqual(self.request("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + session})[0], 200)
        status, _, body = self.trade(link)
        self.assertEqual(status, 403)
        self.assertIn("quillmoth status --open", body)
        self.assertEqual(self.trade(token)[0], 403)
        status, headers, page = self.request("GET", "/", {"Host": own})
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        # Self-contained: nothing is loaded from elsewhere.
        self.assertIsNone(re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", page))

        # The process logs the page's address, never a token.
        self.assertEqual(p.count("Dashboard: http://127.0.0.1:%d/" % self.admin_port), 1)
        logged = "\n".join(p.log() + p.stdout())
        for secret in (token, link, session):
            self.assertNotIn(secret, logged)

    def test_held_connections_do_not_lock_the_user_out(self):
        p, _ = self.start_up()
        token = self.master_token(p)
        own = "127.0.0.1:%d" % self.admin_port
        # Another local user holds half-sent requests, more than the listener serves at
        # once: those without a credential give way to newer ones, the user's included.
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", self.admin_port), timeout=20)
            s.sendall(("GET /api/status HTTP/1.1\r\nHost: %s\r\n" % own).encode())
            held.append(s)
        self.assertEqual(self.request("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + token})[0], 200)
        # A head that does not come whole within a few seconds ends its connection.
        started = time.monotonic()
        self.assertEqual(held[-1].recv(100), b"")
        self.assertLess(time.monotonic() - started, 15)

        # Open event streams have a bound of their own; the rest of the API still answers.
        def stream():
            s = socket.create_connection(("127.0.0.1", self.admin_port), timeout=20)
            s.sendall(("GET /api/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (own, token)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            return s, int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
        streams = [stream() for _ in range(16)]
        self.addCleanup(lambda: [s.close() for s, _ in streams])
        self.assertEqual([code for _, code in streams], [200] * 16)
        extra, code = stream()
        extra.close()
        self.assertEqual(code, 503)
        self.assertEqual(self.request("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + token})[0], 200)
        streams.pop()[0].close()
        # The server sees a reader gone at its next write (a keep-alive comment at the latest).
        wait_for(lambda: (lambda s, c: (s.close(), c)[1])(*stream()) == 200, timeout=40,
                 interval=1, what="a stream once one closed")

    def test_open_puts_no_secret_on_a_command_line(self):
        p, _ = self.start_up()
        tools = tempfile.mkdtemp(prefix="qm-open-")
        self.addCleanup(shutil.rmtree, tools, True)
        # A stand-in for the desktop's opener: records what it was given and what the
        # file it was given holds.
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nf="${1#file://}"\nprintf "%%s\\n" "$@" > "%s/argv"\nenv > "%s/env"\n'
                    'stat -c %%a "$f" > "%s/mode"\ncat "$f" > "%s/page"\n' % ((tools,) * 4))
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = dict(self.env, PATH=tools + os.pathsep + self.env.get("PATH", os.defpath))
        r = subprocess.run([BIN, "status", "--open"], env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

        def read(name):
            with open(os.path.join(tools, name)) as f:
                return f.read()
        argv, page = read("argv").strip(), read("page")
        run_dir = os.path.join(self.env["XDG_RUNTIME_DIR"], "quillmoth")
        self.assertTrue(argv.startswith("file://" + run_dir + "/"), argv)
        self.assertEqual(read("mode").strip(), "600")
        m = re.search(r"http://127\.0\.0\.1:%d/#token=([0-9a-f]{64})" % self.admin_port, page)
        self.assertIsNotNone(m, page)
        link = m.group(1)
        for shown in (argv, read("env"), r.stdout.decode(), r.stderr.decode()):
            self.assertNotIn(link, shown)
        # The link opens one session; the hand-over file goes a little later.
        self.assertEqual(self.trade(link)[0], 200)
        self.assertEqual(self.trade(link)[0], 403)
        wait_for(lambda: not os.path.exists(argv[len("file://"):]), timeout=40, what="the hand-over file removed")

    @unittest.skipIf(missing_browser(), missing_browser())
    def test_dashboard_in_chromium(self):
        p, publics = self.start_up()
        address, token = self.page_address()
        screenshot = os.path.abspath(os.path.join(harness.BUILD_DIR, "e2e-artifacts", "dashboard.png"))
        if os.path.exists(screenshot):
            os.remove(screenshot)
        browser_env = dict(os.environ, HOME=os.path.join(self.home, "browser-home"))
        browser = BrowserSession(["--url", address, "--tunnels", ",".join("%s=%s" % kv for kv in publics.items()),
                                  "--connect", "alpha=%s" % publics["alpha"].rsplit(":", 1)[1], "--drop", "gamma",
                                  "--screenshot", screenshot], browser_env)
        self.addCleanup(browser.stop)

        browser.wait_line("waiting: drop")
        self.assertEqual(self.proxy.cut(), 1)
        p.wait_line("gamma: client: Retrying in ")
        browser.go()
        code = browser.finish()
        self.assertEqual(code, 0, browser.output())
        print("\n" + browser.output(), flush=True)
        self.assertIn("screenshot: " + screenshot, browser.lines)
        with open(screenshot, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", head[16:24])
        self.assertGreater(width * height, 0)
        self.assertNotIn(token, "\n".join(p.log() + p.stdout()))
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)


@unittest.skipIf(missing_browser(), missing_browser())
class DashboardPage(unittest.TestCase):
    """The page alone, against dashboard_fake_api.py: 10,000 open connections are more
    than a test machine opens through the local service."""

    def test_ten_thousand_connections_in_chromium(self):
        port = free_port()
        page = os.path.join(harness.SOURCE_DIR, "src", "app", "operate", "dashboard", "dashboard.html")
        fake = harness.LoggedProcess(["python3", os.path.join(BROWSER_DIR, "dashboard_fake_api.py"), page, str(port),
                                      "10000"])
        self.addCleanup(fake.stop)
        wait_for(lambda: "listening" in fake.stdout(), 60, what="the fake API")
        screenshot = os.path.abspath(os.path.join(harness.BUILD_DIR, "e2e-artifacts", "dashboard-10000.png"))
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "dashboard_many.mjs"), "--url",
                              "http://127.0.0.1:%d/#token=link" % port, "--count", "10000", "--screenshot", screenshot],
                             capture_output=True, text=True, timeout=180, start_new_session=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("screenshot: " + screenshot, run.stdout)

    def test_layout_at_four_widths_and_a_failed_reload(self):
        port = free_port()
        page = os.path.join(harness.SOURCE_DIR, "src", "app", "operate", "dashboard", "dashboard.html")
        fake = harness.LoggedProcess(["python3", os.path.join(BROWSER_DIR, "dashboard_fake_api.py"), page, str(port),
                                      "200", "--long"])
        self.addCleanup(fake.stop)
        wait_for(lambda: "listening" in fake.stdout(), 60, what="the fake API")
        screens = os.environ.get("QUILLMOTH_SCREENS", os.path.join(harness.BUILD_DIR, "e2e-artifacts", "screens"))
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "dashboard_layout.mjs"), "--url",
                              "http://127.0.0.1:%d/#token=link" % port, "--screens", screens],
                             capture_output=True, text=True, timeout=180, start_new_session=True)
        print("\n" + run.stdout, flush=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for width in (390, 820, 1400, 1920):
            self.assertIn("screenshot: %s" % os.path.join(os.path.abspath(screens), "dash-%d.png" % width), run.stdout)

    def test_card_with_a_failing_target_in_chromium(self):
        port = free_port()
        page = os.path.join(harness.SOURCE_DIR, "src", "app", "operate", "dashboard", "dashboard.html")
        fake = harness.LoggedProcess(["python3", os.path.join(BROWSER_DIR, "dashboard_fake_api.py"), page, str(port),
                                      "3", "--target-failing"])
        self.addCleanup(fake.stop)
        wait_for(lambda: "listening" in fake.stdout(), 60, what="the fake API")
        screens = os.environ.get("QUILLMOTH_SCREENS", os.path.join(harness.BUILD_DIR, "e2e-artifacts", "screens"))
        screenshot = os.path.join(os.path.abspath(screens), "target-health.png")
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "target_health.mjs"), "--url",
                              "http://127.0.0.1:%d/#token=link" % port, "--screenshot", screenshot],
                             capture_output=True, text=True, timeout=180, start_new_session=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("screenshot: " + screenshot, run.stdout)


if __name__ == "__main__":
    unittest.main()
