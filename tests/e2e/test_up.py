"""`quillmoth up`: several tunnels from one file against the local service, each with
its own gateway configuration, connection and log lines, none ending another."""
import base64
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import unittest

from fault_support import catches, task_report
from harness import (BIN, LocalService, ProcessCase, gateway_call, new_signed_in_home, run_tool, serve_accepts,
                     service_env, signed_in_token, wait_for)

DEFAULT_BODY = '{"expire":36000,"maxConcurrent":10,"maxConnections":0,"allowList":"","autoCert":false}'
LOG_TIME = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


class NamedHTTPServer:
    """An HTTP server on loopback that answers every GET with its own name."""

    def __init__(self, name):
        body = ("I am %s\n" % name).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class CuttingProxy:
    """An HTTP CONNECT proxy on loopback whose relayed connections the test can cut."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.pairs = []
        serve_accepts(self.sock, lambda conn: threading.Thread(target=self._serve, args=(conn,), daemon=True).start())

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        host, port = head.split(b" ")[1].decode().rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with self.lock:
            self.pairs.append((conn, upstream))
        threading.Thread(target=self._relay, args=(upstream, conn), daemon=True).start()
        self._relay(conn, upstream)

    @staticmethod
    def _relay(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def cut(self):
        """Closes every connection relayed so far; returns how many."""
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        return len(pairs)

    def close(self):
        self.sock.close()
        self.cut()


class Up(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.targets = {name: NamedHTTPServer(name) for name in ("alpha", "beta", "gamma")}

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        for t in cls.targets.values():
            t.close()

    def setUp(self):
        self.token = signed_in_token(self.service)
        self.home = new_signed_in_home(self.service, self.token)
        self.env = service_env(self.service, self.home)
        self.service.control("/records/clear", {})
        self.service.fault(gateway_mode="", refuse_config="")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_file(self, text, name="tunnels.toml"):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def up(self, text):
        return self.spawn([BIN, "up", "--config", self.write_file(text)], env=self.env)

    def public_port(self, p, name):
        """The tunnel's public port, once its connection serves."""
        p.wait_line(name + ": client: Latency: ")
        line = p.wait_line(name + ": client: Remote tunnel: tcp://")
        m = re.search(r"tcp://([^:]+):(\d+) -> ", line)
        return m.group(1), int(m.group(2))

    def fetch(self, port, host=None):
        """What a GET through the public port answers; TLS with the service's CA when
        the public host name is given."""
        if host:
            args = ["--cacert", self.service.ca_file, "--resolve", "%s:%d:127.0.0.1" % (host, port),
                    "https://%s:%d/" % (host, port)]
        else:
            args = ["http://127.0.0.1:%d/" % port]
        return run_tool(["curl", "-sS", "--max-time", "20", *args]).stdout.decode()

    def configure_bodies(self):
        reqs = [r for r in self.service.records()["gateway"] if r["path"].endswith("QuillMothConfigureTunnel")]
        return [r.get("body") or base64.b64decode(r.get("body_base64", "")).decode() for r in reqs]

    def sighup(self, p):
        wait_for(lambda: catches(p.proc.pid, signal.SIGHUP), what="a wait that SIGHUP cuts short")
        p.signal(signal.SIGHUP)

    def test_three_tunnels_reach_their_own_targets(self):
        t = self.targets
        p = self.up('''
[[tunnel]]
name = "alpha"
type = "tcp"
targetport = %d
expire = 600
max_concurrent = 5
max_connections = 50
allowlist = "127.0.0.0/8"
header = ["X-Tunnel: alpha"]

[[tunnel]]
name = "beta"
type = "tcp"
targetport = %d

[[tunnel]]
name = "gamma"
type = "tls"
targetport = %d
''' % (t["alpha"].port, t["beta"].port, t["gamma"].port))
        _, alpha = self.public_port(p, "alpha")
        _, beta = self.public_port(p, "beta")
        host, gamma = self.public_port(p, "gamma")
        self.assertEqual(len({alpha, beta, gamma}), 3)
        self.assertEqual(self.fetch(alpha), "I am alpha\n")
        self.assertEqual(self.fetch(beta), "I am beta\n")
        self.assertEqual(self.fetch(gamma, host), "I am gamma\n")
        log = "\n".join(p.log())
        self.assertIn("gamma: Fetching certificate for: " + host, log)
        self.assertRegex(log, r"alpha: client: Remote tunnel: tcp://%s:%d -> tcp://127\.0\.0\.1:%d"
                         % (re.escape(host), alpha, t["alpha"].port))

        # One gateway configuration per tunnel, in the file's order, each with its settings.
        self.assertEqual(self.configure_bodies(), [
            '{"expire":600,"maxConcurrent":5,"maxConnections":50,"allowList":"127.0.0.0/8","autoCert":false}',
            DEFAULT_BODY, DEFAULT_BODY])
        sockets = self.service.records()["websockets"]
        self.assertEqual(len(sockets), 3)
        self.assertEqual(sorted(str(s["headers"].get("X-Tunnel")) for s in sockets), ["None", "None", "['alpha']"])

        # Without its target, beta's public connections fail; the others do not notice.
        self.targets["beta"].close()
        self.assertEqual(self.fetch(beta), "")
        self.assertEqual(self.fetch(alpha), "I am alpha\n")
        self.assertEqual(self.fetch(gamma, host), "I am gamma\n")
        self.assertEqual(p.count("client: Disconnected"), 0, "\n".join(p.log()))

        # SIGUSR2: one statistics line for the process, not one per tunnel.
        task_report(p)
        task_report(p)
        self.assertEqual(p.count("recieved SIGUSR2"), 2)

        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        for name in ("alpha", "beta", "gamma"):
            self.assertEqual(p.count(name + ": client: Cancelled"), 1, "\n".join(p.log()))

    def test_refused_configuration_retries_alone(self):
        proxy = CuttingProxy()
        self.addCleanup(proxy.close)
        p = self.up('''
[[tunnel]]
name = "alpha"
type = "tcp"
targetport = %d

[[tunnel]]
name = "gamma"
type = "tcp"
targetport = %d
proxy = "%s"
''' % (self.targets["alpha"].port, self.targets["gamma"].port, proxy.url))
        _, alpha = self.public_port(p, "alpha")
        _, gamma = self.public_port(p, "gamma")
        self.assertEqual(self.fetch(gamma), "I am gamma\n")

        # Only gamma's connection passes the proxy: cut it while the server refuses configs.
        self.service.fault(refuse_config="maintenance")
        self.assertEqual(proxy.cut(), 1)
        p.wait_line("gamma: client: Retrying in ")
        self.sighup(p)
        p.wait_line("gamma: client: Connection error: config refused: maintenance")
        p.wait_line("gamma: client: Retrying in ", count=2)
        self.assertEqual(self.fetch(alpha), "I am alpha\n")
        self.assertEqual(self.fetch(gamma), "")
        self.assertEqual(p.count("alpha: client: Disconnected"), 0)

        # Once the server accepts again, gamma comes back on its own port.
        self.service.fault(refuse_config="")
        self.sighup(p)
        p.wait_line("gamma: client: Latency: ", count=2)
        self.assertEqual(self.fetch(gamma), "I am gamma\n")
        self.assertEqual(p.count("alpha: client: Latency: "), 1)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_gateway_errors_are_retried(self):
        # Two tls tunnels: each has a local TLS listener of its own.
        self.service.fault(gateway_mode="unauthorized")
        p = self.up('''
[[tunnel]]
name = "alpha"
type = "tls"
targetport = %d

[[tunnel]]
name = "gamma"
type = "tls"
targetport = %d
''' % (self.targets["alpha"].port, self.targets["gamma"].port))
        for name in ("alpha", "gamma"):
            p.wait_line(name + ": Could not configure tunnel")
            p.wait_line(name + ": Retrying in 30s...")
        # The gateway client's own line gives the cause, once per call.
        self.assertEqual(p.count("Error: 401 Unauthorized"), 2)
        self.assertIsNone(p.proc.poll())

        self.service.fault(gateway_mode="")
        self.sighup(p)
        host, alpha = self.public_port(p, "alpha")
        _, gamma = self.public_port(p, "gamma")
        self.assertEqual(self.fetch(alpha, host), "I am alpha\n")
        self.assertEqual(self.fetch(gamma, host), "I am gamma\n")
        self.assertEqual(self.configure_bodies()[-2:], [DEFAULT_BODY, DEFAULT_BODY])
        # One certificate per host name: the second tunnel finds the first one's in the cache.
        certs = [r for r in self.service.records()["gateway"] if r["path"].endswith("GetCertificate")]
        self.assertEqual(len(certs), 1)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_tunnels_end_on_their_own(self):
        # A damaged cached certificate ends the tls command; here it ends its tunnel only.
        answer = gateway_call(self.service, self.token, "QuillMothConfigureTunnel",
                              {"expire": 1, "maxConcurrent": 1, "maxConnections": 1, "allowList": "", "autoCert": False})
        label = answer["subdomain"].split(".")[0]
        with open(os.path.join(self.home, ".quillmoth", label + ".crt"), "w") as f:
            f.write("damaged\n")
        self.service.control("/records/clear", {})
        p = self.up('''
[[tunnel]]
name = "once"
type = "tcp"
targetport = %d
max_connections = 1

[[tunnel]]
name = "broken"
type = "tls"
targetport = %d

[[tunnel]]
name = "later"
type = "tcp"
targetport = %d
max_connections = 1
''' % (self.targets["alpha"].port, self.targets["gamma"].port, self.targets["gamma"].port))
        p.wait_line("broken: Error decoding certificate")
        _, once = self.public_port(p, "once")
        _, later = self.public_port(p, "later")
        self.assertEqual(self.fetch(once), "I am alpha\n")
        # The limit is checked at the keep-alive tick (25 s).
        p.wait_line("once: client: tun: Max connections reached... Exiting", timeout=60)
        self.assertEqual(self.fetch(later), "I am gamma\n")
        self.assertEqual(self.fetch(once), "")
        self.assertIsNone(p.proc.poll())
        # The process ends with its last tunnel; one of them failed.
        self.assertEqual(p.wait(timeout=60), 1)
        log = "\n".join(p.log())
        self.assertIn("later: client: tun: Max connections reached... Exiting", log)
        self.assertEqual(len(self.configure_bodies()), 3)

    def test_malformed_files(self):
        bad_pem = self.write_file("nothing here\n", "bad.pem")
        head = '[[tunnel]]\nname = "web"\ntype = "tcp"\n'  # lines 1 to 3
        cases = [
            (head + 'targetport = 80\ntargtport = 8080\n', ':5:1: tunnel "web": unknown key "targtport"'),
            (head + 'targetport = "80"\n', ':4:14: tunnel "web": "targetport" must be an integer'),
            (head + 'target = "localhost"\n', ':1:1: tunnel "web": Target port is required'),
            (head + 'targetport = 80\n' + head + 'targetport = 81\n',
             ':6:8: tunnel "web": duplicate name (first at line 2)'),
            (head + 'targetport = 80\nallowlist = "10.0.0.0/8,"\n',
             ':5:13: tunnel "web": Invalid CIDR range in allowlist "10.0.0.0/8,"'),
            (head + 'targetport = 80\ntls_pin_cert = "/nonexistent.pem"\n',
             ':5:16: tunnel "web": Could not read certificate: open /nonexistent.pem: no such file or directory'),
            (head + 'targetport = 80\ntls_pin_cert = "%s"\n' % bad_pem,
             ':5:16: tunnel "web": failed to parse certificate PEM'),
            (head + 'targetport = \n', ":4:14: Error while parsing key-value pair: expected value, saw '\\n'"),
        ]
        for text, line in cases:
            with self.subTest(line=line):
                path = self.write_file(text)
                r = subprocess.run([BIN, "up", "--config", path], env=self.env, capture_output=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual([LOG_TIME.sub("", l) for l in r.stderr.decode().splitlines()], [path + line])
                self.assertEqual(r.stdout, b"")

        # Without --config the file is ~/.quillmoth/tunnels.toml.
        r = subprocess.run([BIN, "up"], env=self.env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(LOG_TIME.sub("", r.stderr.decode()),
                         os.path.join(self.home, ".quillmoth", "tunnels.toml") + ": no such file or directory\n")
        self.assertEqual(self.service.records()["gateway"], [])

    def test_control_socket_goes_at_sigterm_and_its_absence_is_told(self):
        runtime = tempfile.mkdtemp(prefix="qm-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        text = '[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\n' % self.targets["alpha"].port
        path = self.write_file(text)

        # SIGTERM, as a service manager stops it: the process ends by the signal as
        # before, and its socket goes with it.
        p = self.spawn([BIN, "up", "--config", path], env=dict(self.env, XDG_RUNTIME_DIR=runtime))
        sock = os.path.join(runtime, "quillmoth", "%d.sock" % p.proc.pid)
        wait_for(lambda: os.path.exists(sock), what="the control socket")
        self.public_port(p, "web")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(), -signal.SIGTERM)
        self.assertFalse(os.path.exists(sock))

        # A run folder that is a link is refused: the process goes on without a socket,
        # and says so without -v.
        elsewhere = tempfile.mkdtemp(prefix="qm-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        shutil.rmtree(os.path.join(runtime, "quillmoth"))
        os.symlink(elsewhere, os.path.join(runtime, "quillmoth"))
        p = self.spawn([BIN, "up", "--config", path], env=dict(self.env, XDG_RUNTIME_DIR=runtime))
        line = p.wait_line("Warning: no control socket")
        self.assertIn(os.path.join(runtime, "quillmoth") + " is not a directory", line)
        self.public_port(p, "web")
        self.assertEqual(os.listdir(elsewhere), [])
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_help_and_arguments(self):
        for arg in ("--help", "-h"):
            r = subprocess.run([BIN, "up", arg], env=self.env, capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0)
            out = r.stdout.decode()
            self.assertTrue(out.startswith("\n  Usage: quillmoth up [options]\n"), out)
            self.assertIn("--config <path>", out)
            self.assertIn("[[tunnel]]", out)
        # A file named without --config is not taken for the default file.
        r = subprocess.run([BIN, "up", "tunnels.toml"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), 'unexpected argument "tunnels.toml" (the file is named with --config)\n')
        # The main usage text does not list `up`.
        r = subprocess.run([BIN], env=self.env, capture_output=True, timeout=60)
        self.assertNotIn(b" up ", r.stdout)


if __name__ == "__main__":
    unittest.main()
