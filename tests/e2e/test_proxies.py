"""The tunnel client reaching the tunnel server through real proxies on loopback:
tinyproxy (HTTP CONNECT, open and with Basic auth) and microsocks (SOCKS5 with
username/password)."""
import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import (EchoServer, LocalService, LoggedProcess, ProcessCase, driver_args, echo_roundtrip, free_port,
                     wait_for)

UID, TID = "user-1", "tunnel-1"
PROXY_USER, PROXY_PASS = "proxyuser", "Pr0xySecret"
# microsocks takes any password; this one needs percent-encoding in the URL.
ODD_PASS, ODD_PASS_URL = "p@ss:w%rd/1", "p%40ss%3Aw%25rd%2F1"


def have(tool):
    return shutil.which(tool) is not None


class ProxyProcess(LoggedProcess):
    """A proxy server that logs to stderr/stdout; it counts as up once its port accepts."""

    def __init__(self, args, port):
        super().__init__(args)
        self.port = port
        import socket

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        try:
            self.wait_ready(listening, 60, what=args[0] + " listening")
        except AssertionError:
            self.stop()
            raise

    def all_lines(self):
        return self.log() + self.stdout()


class ProxyBase(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-proxies-")
        cls.service = LocalService("-tunnel", "%s:%s" % (UID, TID))
        cls.tunnel_port = int(cls.service["tunnel_server"].rsplit(":", 1)[1])
        cls.echo = EchoServer()
        cls.proxies = []

    @classmethod
    def tearDownClass(cls):
        for p in cls.proxies:
            p.stop()
        cls.service.stop()
        cls.echo.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_driver(self, proxy_url, *extra):
        public_port = free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID),
                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (public_port, self.echo.port),
                           "--proxy", proxy_url, *extra)
        p = self.spawn(args)
        return p, public_port

    def assert_serves_through(self, proxy_url, shown_url, secret):
        """The tunnel comes up through the proxy and a public connection echoes; the
        "Connecting" line names the proxy with the password masked."""
        p, public_port = self.start_driver(proxy_url)
        p.wait_line("Latency: ")
        payload = os.urandom(256 * 1024)
        self.assertEqual(echo_roundtrip(public_port, payload), payload)
        line = p.wait_line("client: Connecting to ")
        self.assertTrue(line.endswith("client: Connecting to wss://127.0.0.1:%d/ via %s" % (self.tunnel_port, shown_url)),
                        line)
        log = "\n".join(p.log())
        self.assertNotIn(secret, log)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def assert_fails_and_retries(self, proxy_url, error, secret=None):
        """Each attempt reports `error`, one retry after 1s, then the client gives up."""
        p, _ = self.start_driver(proxy_url, "--max-retry-count", "1", "--max-retry-interval", "1s")
        self.assertEqual(p.wait(timeout=30), 0)
        log = p.log()
        errors = [l for l in log if "client: Connection error: " in l]
        self.assertEqual(len(errors), 2, "\n".join(log))
        for l in errors:
            self.assertIn("client: Connection error: " + error, l)
        self.assertIn("(Attempt: 1/1)", errors[1])
        self.assertTrue(any(l.endswith("client: Retrying in 1s...") for l in log), "\n".join(log))
        self.assertTrue(log[-1].endswith("client: Give up"), "\n".join(log))
        if secret:
            self.assertNotIn(secret, "\n".join(log))


@unittest.skipUnless(have("tinyproxy"), "tinyproxy is not installed")
class HTTPProxy(ProxyBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.open_proxy = cls.tinyproxy("open", auth=False)
            cls.auth_proxy = cls.tinyproxy("auth", auth=True)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tinyproxy(cls, name, auth):
        port = free_port()
        conf = os.path.join(cls.tmp, name + ".conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 20\n"
                    "Allow 127.0.0.1\nConnectPort %d\n" % (port, cls.tunnel_port))
            if auth:
                f.write("BasicAuth %s %s\n" % (PROXY_USER, PROXY_PASS))
        p = ProxyProcess(["tinyproxy", "-d", "-c", conf], port)
        cls.proxies.append(p)
        return p

    def test_tunnel_through_tinyproxy(self):
        cases = [
            ("no auth", self.open_proxy, "http://127.0.0.1:%d" % self.open_proxy.port,
             "http://127.0.0.1:%d" % self.open_proxy.port),
            ("basic auth", self.auth_proxy, "http://%s:%s@127.0.0.1:%d" % (PROXY_USER, PROXY_PASS, self.auth_proxy.port),
             "http://%s:xxxxx@127.0.0.1:%d" % (PROXY_USER, self.auth_proxy.port)),
            # Schemes are case-insensitive; the log shows the canonical lower case.
            ("scheme in capitals", self.open_proxy, "HTTP://127.0.0.1:%d" % self.open_proxy.port,
             "http://127.0.0.1:%d" % self.open_proxy.port),
        ]
        for name, proxy, url, shown in cases:
            with self.subTest(name):
                before = sum("CONNECT 127.0.0.1:%d " % self.tunnel_port in l for l in proxy.all_lines())
                self.assert_serves_through(url, shown, PROXY_PASS)
                # The proxy really carried the WebSocket: it logged our CONNECT.
                wait_for(lambda: sum("CONNECT 127.0.0.1:%d " % self.tunnel_port in l
                                     for l in proxy.all_lines()) > before, 30, what="tinyproxy CONNECT log")

    def test_rejected_credentials(self):
        port = self.auth_proxy.port
        cases = [
            # tinyproxy answers 401 to wrong credentials and 407 to none.
            ("wrong password", "http://%s:wrong-pass@127.0.0.1:%d" % (PROXY_USER, port), "Unauthorized", "wrong-pass"),
            ("no credentials", "http://127.0.0.1:%d" % port, "Proxy Authentication Required", None),
        ]
        for name, url, error, secret in cases:
            with self.subTest(name):
                self.assert_fails_and_retries(url, error, secret)


@unittest.skipUnless(have("microsocks"), "microsocks is not installed")
class SOCKSProxy(ProxyBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.socks = cls.microsocks(PROXY_USER, PROXY_PASS)
            cls.odd_socks = cls.microsocks(PROXY_USER, ODD_PASS)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def microsocks(cls, user, password):
        port = free_port()
        p = ProxyProcess(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", user, "-P", password], port)
        cls.proxies.append(p)
        return p

    def test_tunnel_through_microsocks(self):
        cases = [
            ("socks5h", self.socks, "socks5h://%s:%s@127.0.0.1:%d", PROXY_PASS, PROXY_PASS),
            ("socks", self.socks, "socks://%s:%s@127.0.0.1:%d", PROXY_PASS, PROXY_PASS),
            ("percent-encoded password", self.odd_socks, "socks5h://%s:%s@127.0.0.1:%d", ODD_PASS_URL, "p@ss"),
            ("scheme in capitals", self.socks, "SOCKS5H://%s:%s@127.0.0.1:%d", PROXY_PASS, PROXY_PASS),
        ]
        for name, proxy, pattern, password, secret in cases:
            with self.subTest(name):
                url = pattern % (PROXY_USER, password, proxy.port)
                scheme, rest = (pattern % (PROXY_USER, "xxxxx", proxy.port)).split("://", 1)
                shown = scheme.lower() + "://" + rest
                before = sum("connected to 127.0.0.1:%d" % self.tunnel_port in l for l in proxy.all_lines())
                self.assert_serves_through(url, shown, secret)
                self.assertNotIn(ODD_PASS_URL, "\n".join(self.procs[-1].log()))
                wait_for(lambda: sum("connected to 127.0.0.1:%d" % self.tunnel_port in l
                                     for l in proxy.all_lines()) > before, 30, what="microsocks connect log")

    def test_refused_setups(self):
        port = self.socks.port
        cases = [
            ("socks5 scheme", "socks5://%s:%s@127.0.0.1:%d" % (PROXY_USER, PROXY_PASS, port),
             "unsupported socks proxy type: socks5:// (only socks5h:// or socks:// is supported)", PROXY_PASS),
            ("wrong password", "socks5h://%s:wrong-pass@127.0.0.1:%d" % (PROXY_USER, port),
             "socks connect tcp 127.0.0.1:%d->127.0.0.1:%d: socks: username/password authentication failed"
             % (port, self.tunnel_port), "wrong-pass"),
            ("no credentials", "socks5h://127.0.0.1:%d" % port,
             "socks connect tcp 127.0.0.1:%d->127.0.0.1:%d: socks: no acceptable authentication methods"
             % (port, self.tunnel_port), None),
        ]
        for name, url, error, secret in cases:
            with self.subTest(name):
                before = sum("connected to" in l for l in self.socks.all_lines())
                self.assert_fails_and_retries(url, error, secret)
                # Nothing got through the proxy.
                time.sleep(0.2)
                self.assertEqual(sum("connected to" in l for l in self.socks.all_lines()), before)


if __name__ == "__main__":
    unittest.main()
