"""The tcp and tls commands as a user runs them, against the local service's gateway,
identity provider and tunnel server."""
import base64
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import (BIN, DataHTTPServer, LocalService, ProcessCase, make_self_signed, new_signed_in_home, run_tool,
                     service_env, spawn_s_server)

TCP_USAGE_HEAD = "\n  Usage: quillmoth tcp [options]\n  \n  TCP tunnels forward TCP traffic.\n\n  Options:\n"


class Commands(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.http = DataHTTPServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.http.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.env = service_env(self.service, self.home)
        self.service.control("/records/clear", {})
        self.service.control("/fault", {"gateway-mode": "", "tunnel-cert": ""})
        self.service.control("/cert-lifetime", {"lifetime": "720h"})
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    def quillmoth(self, *args):
        p = self.spawn([BIN, *args], env=self.env)
        return p

    def run_quillmoth(self, *args):
        return subprocess.run([BIN, *args], env=self.env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    def public_port(self, p):
        # The line comes right after start; the public port serves once the tunnel is up.
        p.wait_line("client: Latency: ")
        line = p.wait_line("client: Remote tunnel: tcp://")
        m = re.search(r"tcp://([^:]+):(\d+) -> ", line)
        return m.group(1), int(m.group(2))

    def gateway_requests(self, path):
        return [r for r in self.service.records()["gateway"] if r["path"].endswith(path)]

    def test_tcp_publishes_a_local_server(self):
        p = self.quillmoth("tcp", "--targetport", str(self.http.port), "--header", "X-Team: blue",
                           "--header", "x-team: red", "trailing-word")
        host, port = self.public_port(p)
        p.wait_line("Designated server: https://" + self.service["tunnel_server"])
        r = run_tool(["curl", "-sS", "--max-time", "30", "http://127.0.0.1:%d/hello" % port])
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        reqs = self.gateway_requests("QuillMothConfigureTunnel")
        self.assertEqual(len(reqs), 1)
        body = reqs[0].get("body") or base64.b64decode(reqs[0].get("body_base64", "")).decode()
        self.assertEqual(body, '{"expire":36000,"maxConcurrent":10,"maxConnections":100,"allowList":"","autoCert":false}')
        self.assertEqual(self.service.records()["websockets"][-1]["headers"].get("X-Team"), ["red"])
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_fatal_lines_and_usage(self):
        pem_less = os.path.join(self.home, "not-a-cert.pem")
        with open(pem_less, "w") as f:
            f.write("nothing here\n")
        cases = [
            (["tcp"], 1, "Target port is required"),
            (["tcp", "--target", "", "--targetport", "80"], 1, "Target is required"),
            (["tcp", "--targetport", "80", "--allowlist", "10.0.0.0/8,"], 1, "Invalid CIDR range in --allowlist"),
            (["tcp", "--targetport", "80", "--tls-pin-cert", "/nonexistent.pem"], 1, "Could not read certificate: "),
            (["tcp", "--targetport", "80", "--tls-pin-cert", pem_less], 1, "failed to parse certificate PEM"),
            (["tcp", "--max_concurrent", "abc"], 0, 'invalid value "abc" for flag -max_concurrent: parse error'),
            (["tcp", "--header", "nocolon"], 0, 'invalid value "nocolon" for flag -header: invalid header (nocolon). Should be in the format "HeaderName: HeaderContent"'),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.run_quillmoth(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr.decode())
                if status == 0:
                    self.assertTrue(r.stdout.decode().startswith(TCP_USAGE_HEAD))
        r = self.run_quillmoth("tcp", "--targetport", "80", "--allowlist", "10.0.0.0/8,")
        self.assertRegex(r.stderr.decode(), r"\d\d:\d\d:\d\d 10\.0\.0\.0/8,\n.*Invalid CIDR range")
        self.assertEqual(self.gateway_requests("QuillMothConfigureTunnel"), [])

    def test_gateway_refusal(self):
        self.service.control("/fault", {"gateway-mode": "unauthorized"})
        r = self.run_quillmoth("tcp", "--targetport", "80")
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertRegex(err, r"Error: 401 Unauthorized\n.*Could not configure tunnel\n$")

    def test_tls_certificate_cache_and_targets(self):
        p = self.quillmoth("tls", "--targetport", str(self.http.port))
        host, port = self.public_port(p)
        label = host.split(".")[0]
        p.wait_line("Fetching certificate for: " + host)
        r = run_tool(["curl", "-sS", "--max-time", "30", "--cacert", self.service.ca_file,
                      "--resolve", "%s:%d:127.0.0.1" % (host, port), "https://%s:%d/hello" % (host, port)])
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        for ext in ("crt", "key"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.home, ".quillmoth", label + "." + ext)).st_mode)
            self.assertEqual(mode, 0o600)
        p.signal(signal.SIGINT)
        p.wait()
        self.assertEqual(len(self.gateway_requests("GetCertificate")), 1)

        # A current cached certificate is used without a request.
        p = self.quillmoth("tls", "--targetport", str(self.http.port))
        self.public_port(p)
        self.assertEqual(p.count("Fetching certificate"), 0)
        p.signal(signal.SIGINT)
        p.wait()
        self.assertEqual(len(self.gateway_requests("GetCertificate")), 1)

        # An expired cached certificate is fetched again.
        for ext in ("crt", "key"):
            os.remove(os.path.join(self.home, ".quillmoth", label + "." + ext))
        self.service.control("/cert-lifetime", {"lifetime": "-1h"})
        p = self.quillmoth("tls", "--targetport", str(self.http.port))
        self.public_port(p)
        p.signal(signal.SIGINT)
        p.wait()
        self.service.control("/cert-lifetime", {"lifetime": "720h"})
        p = self.quillmoth("tls", "--targetport", str(self.http.port))
        p.wait_line("Certificate expired. Fetching new certificate.")
        self.public_port(p)
        p.signal(signal.SIGINT)
        p.wait()
        self.assertEqual(len(self.gateway_requests("GetCertificate")), 3)

    def test_tls_target_with_pin(self):
        tmp = tempfile.mkdtemp(prefix="qm-pin-")
        cert, key = make_self_signed(tmp, "target")
        _, target_port = spawn_s_server(self, cert, key)
        p = self.quillmoth("tcp", "--tls", "--target", "localhost", "--targetport", str(target_port),
                           "--tls-pin-cert", cert)
        host, port = self.public_port(p)
        self.assertIn("-> tls://localhost:%d" % target_port, "\n".join(p.log()))
        r = run_tool(["curl", "-sS", "--max-time", "30", "http://127.0.0.1:%d/" % port])
        self.assertIn(b"s_server", r.stdout)
        p.signal(signal.SIGINT)
        p.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    def test_target_tls_settings_leave_the_service_connection_verified(self):
        tmp = tempfile.mkdtemp(prefix="qm-skip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = make_self_signed(tmp, "target")
        _, target_port = spawn_s_server(self, cert, key)
        args = ("tcp", "--tls", "--tls-skip-verify", "--target", "localhost", "--targetport", str(target_port))
        # A tunnel server whose certificate no trusted authority signed is refused, even
        # though verification is off for the target.
        self.service.fault(tunnel_cert="untrusted")
        p = self.quillmoth(*args)
        p.wait_line("client: Connection error: tls: failed to verify certificate", timeout=60)
        self.assertEqual(p.count("Latency: "), 0)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        # With the service trusted, the self-signed target is reached.
        self.service.fault(tunnel_cert="")
        p = self.quillmoth(*args)
        _, port = self.public_port(p)
        self.assertIn("client: TLS verification disabled", "\n".join(p.log()))
        r = run_tool(["curl", "-sS", "--max-time", "30", "http://127.0.0.1:%d/" % port])
        self.assertIn(b"s_server", r.stdout)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)


if __name__ == "__main__":
    unittest.main()
