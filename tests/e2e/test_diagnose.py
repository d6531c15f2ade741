"""`quillmoth diagnose` against the local service, each fault made real: a proxy that
inspects TLS (its CA trusted and not), one that wants a password, one that strips the
WebSocket upgrade, one that answers with a web page, a name that does not exist, a
gateway whose clock is off or that answers 503, an expired sign-in, a target that
refuses and one with another certificate than the pin. Each case checks the verdicts
of the steps it is about; the support bundle is checked for every planted secret."""
import json
import os
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import unittest

from diagnose_support import InterceptingProxy, NameServer, TLSEchoTarget, PROXY_CA_NAME, make_proxy_ca
from harness import (BIN, EchoServer, LocalService, ProcessCase, free_port, make_self_signed, new_signed_in_home,
                     service_env, signed_in_token)
from test_proxies import ProxyProcess, have

SERVICE_CA_NAME = "quillmoth local test CA"
PROXY_USER, PROXY_PASS = "diag-user", "planted-proxy-pass-7c1"


def private_home(service, token=None):
    """A signed-in home whose credentials file is private, as the client writes it."""
    home = new_signed_in_home(service, token)
    os.chmod(os.path.join(home, ".quillmoth", "credentials.json"), 0o600)
    return home


def verdicts(steps):
    """{"step" or "step subject": verdict}."""
    return {(s["step"] + " " + s["subject"]).strip(): s["verdict"] for s in steps}


class DiagnoseTest(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-diagnose-")
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.echo = EchoServer()
        cls.home = private_home(cls.service)
        cls.closed_port = free_port()  # reserved for us, nothing listens on it
        ca, crt, key = make_proxy_ca(cls.tmp)
        cls.both_cas = os.path.join(cls.tmp, "both-cas.pem")
        with open(cls.both_cas, "w") as out:
            for path in (cls.service.ca_file, ca):
                with open(path) as f:
                    out.write(f.read())
        cls.proxies = {mode: InterceptingProxy(crt, key, mode) for mode in ("inspect", "strip-upgrade", "page")}
        target_crt, target_key = make_self_signed(cls.tmp, "target")
        cls.other_crt, _ = make_self_signed(cls.tmp, "other")
        cls.target_crt = target_crt
        cls.tls_target = TLSEchoTarget(target_crt, target_key)
        cls.auth_proxy = None
        if have("tinyproxy"):
            port = free_port()
            conf = os.path.join(cls.tmp, "tinyproxy.conf")
            tunnel_port = int(cls.service["tunnel_server"].rsplit(":", 1)[1])
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 20\n"
                        "Allow 127.0.0.1\nConnectPort %d\nBasicAuth %s %s\n" % (port, tunnel_port, PROXY_USER, PROXY_PASS))
            cls.auth_proxy = ProxyProcess(["tinyproxy", "-d", "-c", conf], port)

    @classmethod
    def tearDownClass(cls):
        for p in cls.proxies.values():
            p.close()
        if cls.auth_proxy:
            cls.auth_proxy.stop()
        cls.tls_target.close()
        cls.echo.close()
        cls.service.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        shutil.rmtree(cls.home, ignore_errors=True)

    def env(self, home=None, **extra):
        base = dict(QUILLMOTH_SERVICE_ISSUERS=SERVICE_CA_NAME, QUILLMOTH_DIAGNOSE_TIMEOUT="10s",
                    QUILLMOTH_WS_TIMEOUT="15s", XDG_RUNTIME_DIR=self.runtime)
        env = service_env(self.service, home or self.home)
        env.update(base)
        env.update(extra)
        for v in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"):
            env.pop(v, None)
        return env

    def setUp(self):
        super().setUp()
        self.runtime = tempfile.mkdtemp(prefix="qm-diag-run-")
        os.chmod(self.runtime, 0o700)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def diagnose(self, *args, env=None, wrap=None):
        """(exit status, the steps as JSON objects, what it wrote to stderr)."""
        cmd = [BIN, "diagnose", "--json", *args]
        if wrap:
            cmd = wrap(cmd)
        r = subprocess.run(cmd, env=env or self.env(), capture_output=True, text=True, timeout=180)
        steps = []
        for line in r.stdout.splitlines():
            try:
                steps.append(json.loads(line))
            except ValueError:
                self.fail("not a JSON line: %r\nstdout:\n%s\nstderr:\n%s" % (line, r.stdout, r.stderr))
        return r.returncode, steps, r.stderr

    def assert_steps(self, name, code, steps, stderr, want, want_code, mention=None):
        got = verdicts(steps)
        shown = "\n".join(json.dumps(s) for s in steps) + "\nstderr:\n" + stderr
        for step, verdict in want.items():
            self.assertEqual(got.get(step), verdict, "%s: step %s\n%s" % (name, step, shown))
        self.assertEqual(code, want_code, "%s: exit status\n%s" % (name, shown))
        if mention:
            step, text = mention
            s = next(s for s in steps if (s["step"] + " " + s["subject"]).strip() == step)
            self.assertIn(text, " ".join(s["facts"]) + " " + s["advice"], "%s\n%s" % (name, shown))

    def test_healthy_path_is_all_ok(self):
        code, steps, err = self.diagnose("--targetport", str(self.echo.port))
        names = [(s["step"] + " " + s["subject"]).strip() for s in steps]
        self.assertEqual(names, ["credentials", "clock", "proxy", "dns", "tls gateway", "tls tunnel server", "gateway",
                                 "websocket", "ssh", "target 127.0.0.1:%d" % self.echo.port], err)
        self.assertEqual({s["verdict"] for s in steps}, {"ok"}, "\n".join(json.dumps(s) for s in steps) + err)
        self.assertEqual(code, 0)
        ssh = next(s for s in steps if s["step"] == "ssh")
        self.assertTrue(any(f.startswith("host key SHA256:") for f in ssh["facts"]), ssh)
        self.assertIn("config accepted", ssh["facts"])
        # The text form: one line per step, verdict first.
        r = subprocess.run([BIN, "diagnose", "--targetport", str(self.echo.port)], env=self.env(), capture_output=True,
                           text=True, timeout=180)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(steps), r.stdout + r.stderr)
        self.assertTrue(all(l.startswith("ok ") for l in lines), r.stdout)

    def test_faults(self):
        echo = str(self.echo.port)
        inspect, strip, page = (self.proxies[m].url for m in ("inspect", "strip-upgrade", "page"))
        expired_home = tempfile.mkdtemp(prefix="qm-home-expired-")
        self.addCleanup(shutil.rmtree, expired_home, True)
        self.service.control("/token-lifetime", {"lifetime": "-1h"})
        try:
            expired = signed_in_token(self.service)
        finally:
            self.service.control("/token-lifetime", {"lifetime": "1h"})
        os.makedirs(os.path.join(expired_home, ".quillmoth"), 0o700)
        creds = os.path.join(expired_home, ".quillmoth", "credentials.json")
        stored = json.dumps({"auth_token": expired, "refresh_token": "no-longer-valid"})
        with open(creds, "w") as f:
            f.write(stored)
        os.chmod(creds, 0o600)
        # (name, flags, environment, fault switches, {step: verdict}, exit status, (step, text mentioned))
        cases = [
            ("inspecting proxy, its CA trusted", ["--proxy", inspect, "--targetport", echo],
             dict(SSL_CERT_FILE=self.both_cas), {},
             {"proxy": "ok", "tls tunnel server": "warning", "websocket": "ok", "ssh": "ok", "tls gateway": "ok"}, 0,
             ("tls tunnel server", "issued by %s, not by the service: your network inspects TLS" % PROXY_CA_NAME)),
            ("inspecting proxy, its CA not trusted", ["--proxy", inspect, "--targetport", echo], {}, {},
             {"proxy": "ok", "tls tunnel server": "failed", "websocket": "skipped", "ssh": "skipped"}, 1,
             ("tls tunnel server", "SSL_CERT_FILE")),
            ("proxy strips the upgrade", ["--proxy", strip, "--targetport", echo], dict(SSL_CERT_FILE=self.both_cas), {},
             {"websocket": "failed", "ssh": "skipped"}, 1, ("websocket", "Upgrade header")),
            ("proxy sends a page after CONNECT", ["--proxy", page, "--targetport", echo], {}, {},
             {"proxy": "ok", "tls tunnel server": "failed", "websocket": "skipped"}, 1,
             ("tls tunnel server", "sent a web page")),
            ("gateway clock 10 minutes off", ["--targetport", echo], {}, {"gateway_clock_offset_s": 600},
             {"clock": "failed", "gateway": "ok", "ssh": "ok"}, 1, ("clock", "10m behind")),
            ("gateway answers 503", ["--targetport", echo], {}, {"gateway_mode": "unavailable"},
             {"gateway": "failed", "clock": "ok", "tls tunnel server": "skipped", "websocket": "skipped",
              "target 127.0.0.1:" + echo: "ok"}, 1, ("gateway", "503")),
            ("expired sign-in", ["--targetport", echo], dict(HOME=expired_home), {},
             {"credentials": "failed", "gateway": "skipped", "clock": "ok"}, 1, ("credentials", "quillmoth login")),
            ("target refuses", ["--targetport", str(self.closed_port)], {}, {},
             {"target 127.0.0.1:%d" % self.closed_port: "failed", "ssh": "ok"}, 1,
             ("target 127.0.0.1:%d" % self.closed_port, "Nothing listens")),
            ("target with another certificate than the pin",
             ["--targetport", str(self.tls_target.port), "--tls", "--tls-pin-cert", self.other_crt], {}, {},
             {"target 127.0.0.1:%d" % self.tls_target.port: "failed"}, 1,
             ("target 127.0.0.1:%d" % self.tls_target.port, "does not match the pin")),
            ("target with the pinned certificate",
             ["--targetport", str(self.tls_target.port), "--tls", "--tls-pin-cert", self.target_crt], {}, {},
             {"target 127.0.0.1:%d" % self.tls_target.port: "ok"}, 0, None),
        ]
        if self.auth_proxy:
            cases.append(("proxy wants a password",
                          ["--proxy", "http://127.0.0.1:%d" % self.auth_proxy.port, "--targetport", echo], {}, {},
                          {"proxy": "failed", "tls tunnel server": "skipped", "websocket": "skipped"}, 1,
                          ("proxy", "407")))
        for name, flags, env, faults, want, want_code, mention in cases:
            with self.subTest(name):
                if faults:
                    self.service.fault(**faults)
                try:
                    home = env.pop("HOME", None) if "HOME" in env else None
                    code, steps, err = self.diagnose(*flags, env=self.env(home=home, **env))
                finally:
                    if faults:
                        self.service.fault(**{k: ("" if isinstance(v, str) else 0) for k, v in faults.items()})
                self.assert_steps(name, code, steps, err, want, want_code, mention)
        # The refused refresh left the stored sign-in as it was.
        with open(creds) as f:
            self.assertEqual(f.read(), stored)

    def test_public_connections_during_the_check_are_refused(self):
        # The keep-alive answer is held back, so the session stands with its "config"
        # accepted for a while: a public connection made then is turned away, and the
        # target sees only the diagnosis's own dial.
        target = EchoServer()
        self.addCleanup(target.close)
        self.service.fault(ping_delay_ms=3000)
        self.addCleanup(self.service.fault, ping_delay_ms=0)
        before = {c["session"] for c in self.service.records()["configs"] or []}
        proc = self.spawn([BIN, "diagnose", "--json", "--targetport", str(target.port)], env=self.env())

        def accepted_config():
            configs = self.service.records()["configs"] or []
            return next((c for c in configs if c["accepted"] and c["session"] not in before), None)
        config = proc.wait_ready(accepted_config, 60, what="the diagnosis's config")
        port = int(json.loads(config["payload"])["Remotes"][0]["LocalPort"])
        with socket.create_connection(("127.0.0.1", port), timeout=20) as public:
            public.sendall(b"hello?")
            public.settimeout(20)
            try:
                answer = public.recv(100)
            except OSError:
                answer = b""
        self.assertEqual(answer, b"")
        self.assertEqual(proc.wait(60), 0, proc.describe())
        opened = [c for c in self.service.records()["channels"] or []
                  if c["session"] == config["session"] and c["direction"] == "to-client"]
        self.assertTrue(opened, "the public connection reached no channel")
        self.assertFalse(any(c["accepted"] for c in opened), opened)
        ssh = next(json.loads(l) for l in proc.stdout() if '"step":"ssh"' in l)
        self.assertIn("1 public connections refused during the check", ssh["facts"])
        self.assertEqual(target.accepted, 1)  # the target step's own dial

    @unittest.skipUnless(NameServer.usable(), "needs root, dnsmasq, dig and unshare for a name server of its own")
    def test_a_name_that_does_not_exist(self):
        dns = NameServer(self.tmp, "nx.quillmoth.test")
        self.addCleanup(dns.close)
        url = self.service["gateway_url"].replace("127.0.0.1", "gw.nx.quillmoth.test")
        code, steps, err = self.diagnose("--targetport", str(self.echo.port), env=self.env(QUILLMOTH_GATEWAY_URL=url),
                                         wrap=dns.command)
        self.assert_steps("NXDOMAIN", code, steps, err, {"dns": "failed", "gateway": "failed", "clock": "skipped"}, 1,
                          ("dns", "NXDOMAIN"))

    def test_bundle_holds_no_secret(self):
        # Secrets everywhere: the stored tokens, the proxy's password (flag and
        # variable), header values, the tunnels file, a running client's log.
        token = signed_in_token(self.service)
        home = private_home(self.service, token)
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, ".quillmoth", "credentials.json"), "w") as f:
            f.write(json.dumps({"auth_token": token, "refresh_token": "planted-refresh-token-3f9"}))
        proxy = "http://%s:%s@127.0.0.1:%d" % (PROXY_USER, PROXY_PASS, self.proxies["inspect"].port)
        up_file = os.path.join(self.tmp, "tunnels.toml")
        with open(up_file, "w") as f:
            f.write('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\nproxy = "%s"\n'
                    'header = ["Authorization: Bearer planted-header-bearer-51", "Cookie: sid=planted-cookie-62"]\n'
                    % (self.echo.port, proxy))
        env = self.env(home=home, SSL_CERT_FILE=self.both_cas,
                       HTTPS_PROXY="http://envuser:planted-env-proxy-pass-8@127.0.0.1:9", NO_PROXY="*")
        client = self.spawn([BIN, "tcp", "--targetport", str(self.echo.port), "--header",
                             "Authorization: Bearer planted-client-bearer-44"], env=env)
        client.wait_line("Latency", 120)
        bundle = os.path.join(self.tmp, "support.tar.gz")
        code, steps, err = self.diagnose("--config", up_file, "--bundle", bundle, env=env)
        self.assertEqual(code, 0, "\n".join(json.dumps(s) for s in steps) + err)
        self.assertEqual(stat.S_IMODE(os.stat(bundle).st_mode), 0o600)
        with tarfile.open(bundle, "r:gz") as tar:
            members = {m.name: tar.extractfile(m).read().decode() for m in tar.getmembers()}
        names = sorted(n.split("/", 1)[1] for n in members)
        print("bundle files:", names)
        for want in ("diagnosis.txt", "diagnosis.json", "system.txt", "environment.txt", "clients.txt",
                     "clients/1-status.json", "clients/1-log.txt", "tunnels.toml"):
            self.assertIn(want, names)
        everything = "\n".join(members.values())
        self.assertIn("Latency", members["quillmoth-diagnose/clients/1-log.txt"])
        self.assertIn('targetport = %d' % self.echo.port, members["quillmoth-diagnose/tunnels.toml"])
        self.assertIn("Linux", members["quillmoth-diagnose/system.txt"])
        for secret in (token, token.split(".")[2], "planted-refresh-token-3f9", PROXY_PASS, "planted-env-proxy-pass-8",
                       "planted-header-bearer-51", "planted-cookie-62", "planted-client-bearer-44"):
            self.assertNotIn(secret, everything)


if __name__ == "__main__":
    unittest.main()
