"""The dashboard of QUILLMOTH_ADMIN_ADDR against a running `quillmoth up` and the local
service: the listener's access checks over plain HTTP, then the page in headless
Chromium (tests/e2e/browser/dashboard.mjs), opened at the address `quillmoth status`
prints."""
import http.client
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import unittest

import harness
from harness import (BIN, EchoServer, LocalService, ProcessCase, free_port, new_signed_in_home, run_tool, service_env,
                     wait_for)
from test_signup_browser import BROWSER_DIR, missing_browser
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
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, k=sink: [k.append(l.rstrip("\n")) for l in s], daemon=True).start()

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
        """The dashboard's address with its token, as `quillmoth status` prints it."""
        out = run_tool([BIN, "status"], env=self.env, timeout=30).stdout.decode()
        m = re.search(r"http://127\.0\.0\.1:%d/\?token=([0-9a-f]{64})" % self.admin_port, out)
        self.assertIsNotNone(m, out)
        return m.group(0), m.group(1)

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
        _, token = self.page_address()
        own = "127.0.0.1:%d" % self.admin_port
        bearer = "Bearer " + token
        # Readiness follows the tunnels' counters a moment after their log lines.
        wait_for(lambda: self.request("GET", "/ready", {"Host": own})[0] == 200, what="/ready without a token")
        cases = [
            # (method, path, headers, status)
            ("GET", "/", {"Host": "rebind.example:%d" % self.admin_port, "Authorization": bearer}, 403),
            ("GET", "/metrics", {"Host": "rebind.example:%d" % self.admin_port}, 403),
            ("GET", "/", {"Host": own}, 401),
            ("GET", "/api/status", {"Host": own}, 401),
            ("GET", "/api/status", {"Host": own, "Authorization": "Bearer " + "0" * 64}, 401),
            ("GET", "/metrics", {"Host": own}, 200),
            ("GET", "/ready", {"Host": "localhost:%d" % self.admin_port}, 200),
            ("GET", "/api/status", {"Host": "localhost:%d" % self.admin_port, "Authorization": bearer}, 200),
            ("GET", "/", {"Host": own, "Authorization": bearer}, 200),
            ("POST", "/api/tunnels/alpha/retry", {"Host": own, "Authorization": bearer, "Origin": "http://evil.example",
                                                  "Content-Length": "0"}, 403),
            # Let through: the router's own answer (alpha is not waiting to retry).
            ("POST", "/api/tunnels/alpha/retry", {"Host": own, "Authorization": bearer, "Origin": "http://" + own,
                                                  "Content-Length": "0"}, 409),
            ("GET", "/nothing", {"Host": own, "Authorization": bearer}, 404),
        ]
        for method, path, headers, status in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, answer_headers, body = self.request(method, path, headers)
                self.assertEqual(got, status, body)
                self.assertFalse([h for h in answer_headers if h.lower().startswith("access-control-")])
                self.assertNotIn(token, body)

        # The token in the page's address becomes a strict cookie, and the address loses it.
        status, headers, _ = self.request("GET", "/?token=" + token, {"Host": own})
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/")
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^quillmoth_admin_%d=%s; " % (self.admin_port, token))
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        status, headers, page = self.request("GET", "/", {"Host": own, "Cookie": cookie.split(";")[0]})
        self.assertEqual(status, 200)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        # Self-contained: nothing is loaded from elsewhere.
        self.assertIsNone(re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", page))

        # The process logs the page's address, never its token.
        self.assertEqual(p.count("Dashboard: http://127.0.0.1:%d/" % self.admin_port), 1)
        self.assertNotIn(token, "\n".join(p.log() + p.stdout()))

    @unittest.skipIf(missing_browser(), missing_browser())
    def test_dashboard_in_chromium(self):
        p, publics = self.start_up()
        address, token = self.page_address()
        screenshot = os.path.join(harness.BUILD_DIR, "e2e-artifacts", "dashboard.png")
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
        screenshot = os.path.join(harness.BUILD_DIR, "e2e-artifacts", "dashboard-10000.png")
        run = subprocess.run(["node", os.path.join(BROWSER_DIR, "dashboard_many.mjs"), "--url",
                              "http://127.0.0.1:%d/" % port, "--count", "10000", "--screenshot", screenshot],
                             capture_output=True, text=True, timeout=180, start_new_session=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("screenshot: " + screenshot, run.stdout)


if __name__ == "__main__":
    unittest.main()
