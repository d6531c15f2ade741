"""Public connections end to end: reverse remotes to TCP, TLS (with pins) and SOCKS
targets, forward TLS and stdio listeners, many connections at once."""
import asyncio
import hashlib
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import (DataHTTPServer, EchoServer, LocalService, ProcessCase, driver_args, free_port, gateway_call,
                     make_self_signed, run_tool, signed_in_token, spawn_s_server, wait_for)

UID, TID = "user-2", "tunnel-2"
MB = 1000 * 1000


class ChannelsBase(ProcessCase):
    SERVICE_FLAGS = ()

    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-tunnel", "%s:%s" % (UID, TID), "-user", "alice:pw:alice@example.com",
                                   *cls.SERVICE_FLAGS)
        cls.http = DataHTTPServer()
        cls.tmp = tempfile.mkdtemp(prefix="qm-channels-")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.http.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def client(self, *remotes, extra=(), stdin=subprocess.DEVNULL):
        args = driver_args(self.service, "%s:%s" % (UID, TID), "-v", *extra)
        for r in remotes:
            args += ["--remote", r]
        p = self.spawn(args, stdin=stdin)
        p.wait_line("Latency: ")
        return p

    def curl(self, *args, timeout=120):
        return run_tool(["curl", "-sS", "--max-time", str(timeout), *args], timeout=timeout + 10)


class ReverseTCP(ChannelsBase):
    def test_large_download_and_upload(self):
        pub = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, self.http.port))
        r = self.curl("http://127.0.0.1:%d/data/%d" % (pub, 100 * MB), "-o", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), DataHTTPServer.expected_sha256(100 * MB))
        upload = os.path.join(self.tmp, "upload.bin")
        with open(upload, "wb") as f:
            for i in range(100):
                f.write(hashlib.sha256(str(i).encode()).digest() * 31250)
        r = self.curl("--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream",
                      "http://127.0.0.1:%d/upload" % pub)
        with open(upload, "rb") as f:
            self.assertEqual(r.stdout.decode(), hashlib.sha256(f.read()).hexdigest())
        p.wait_line("client: tun: conn#2: Close [")
        log = "\n".join(p.log())
        self.assertIn("client: tun: conn#1: Open [1/1]", log)
        self.assertIn("client: tun: conn#1: sent ", log)

    def test_refused_target_port(self):
        pub = free_port()
        dead = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, dead))
        r = self.curl("http://127.0.0.1:%d/hello" % pub)
        self.assertNotEqual(r.returncode, 0)
        line = p.wait_line("client: tun: conn#1: Close [0/1] (error ")
        self.assertIn("connection refused", line)

    def test_many_concurrent_connections(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        echo = EchoServer()
        pub = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, echo.port))

        async def one(i):
            payload = ("connection %d " % i).encode() * 50
            reader, writer = await asyncio.open_connection("127.0.0.1", pub)
            writer.write(payload)
            await writer.drain()
            got = await asyncio.wait_for(reader.readexactly(len(payload)), 60)
            writer.close()
            return got == payload

        async def all_of_them():
            return await asyncio.gather(*(one(i) for i in range(1000)), return_exceptions=True)

        results = asyncio.run(all_of_them())
        echo.close()
        failures = [r for r in results if r is not True]
        self.assertEqual(failures, [], "\n".join(l for l in p.log() if "Close" in l and "error" in l)[:3000])


class ReverseTLSTargets(ChannelsBase):
    def s_server(self, cert, key, chain=None):
        _, port = spawn_s_server(self, cert, key, *(["-cert_chain", chain] if chain else []))
        return port

    def test_pins(self):
        cert, key = make_self_signed(self.tmp, "target")
        other, other_key = make_self_signed(self.tmp, "other")
        target = self.s_server(cert, key)
        pub = free_port()
        remote = "R:0.0.0.0:%d/tcp:localhost:%d/tls" % (pub, target)

        # Without a pin a self-signed target fails verification.
        p = self.client(remote)
        self.assertNotEqual(self.curl("http://127.0.0.1:%d/" % pub).stdout[:8], b"HTTP/1.0")
        line = p.wait_line("client: tun: conn#1: Close [")
        self.assertIn("(error tls: failed to verify certificate", line)
        p.wait_line("client: tun: TLS connection to localhost:%d" % target)
        p.signal(signal.SIGINT)
        p.wait()

        # With the pin of its certificate it is accepted.
        p = self.client(remote, extra=("--pin-cert", cert))
        r = self.curl("http://127.0.0.1:%d/" % pub)
        self.assertIn(b"s_server", r.stdout)
        p.signal(signal.SIGINT)
        p.wait()

        # A pinned certificate that comes second in the chain is not enough.
        chained = self.s_server(other, other_key, chain=cert)
        pub2 = free_port()
        p = self.client("R:0.0.0.0:%d/tcp:localhost:%d/tls" % (pub2, chained), extra=("--pin-cert", cert))
        self.curl("http://127.0.0.1:%d/" % pub2)
        line = p.wait_line("client: tun: conn#1: Close [")
        self.assertIn("(error client: tun: Invalid certificate for pinned host)", line)


class Socks(ChannelsBase):
    def test_reverse_socks(self):
        pub = free_port()
        self.client("R:127.0.0.1:%d:socks" % pub)
        r = self.curl("--socks5-hostname", "127.0.0.1:%d" % pub, "http://localhost:%d/hello" % self.http.port)
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        r = self.curl("--socks5", "127.0.0.1:%d" % pub, "http://127.0.0.1:%d/hello" % self.http.port)
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        # A name that does not resolve is answered "host unreachable" (reply 4).
        r = self.curl("--socks5-hostname", "127.0.0.1:%d" % pub, "http://no-such-host.invalid/")
        self.assertEqual(r.returncode, 97, r.stderr)
        self.assertIn(b"(4)", r.stderr)


class ForwardListeners(ChannelsBase):
    def test_tls_listener_with_a_service_certificate(self):
        token = signed_in_token(self.service)
        label = gateway_call(self.service, token, "QuillMothConfigureTunnel",
                             {"expire": 36000, "maxConcurrent": 10, "maxConnections": 100, "allowList": "",
                              "autoCert": False})["subdomain"].split(".")[0]
        cert = gateway_call(self.service, token, "GetCertificate", {"subdomain": label})
        cert_path = os.path.join(self.tmp, label + ".crt")
        key_path = os.path.join(self.tmp, label + ".key")
        with open(cert_path, "w") as f:
            f.write(cert["certificate"])
        with open(key_path, "w") as f:
            f.write(cert["private_key"])
        host = "%s.%s" % (label, self.service["domain"])
        port = free_port()
        p = self.client("127.0.0.1:%d/tls:127.0.0.1:%d/tcp" % (port, self.http.port),
                        extra=("--cert", cert_path, "--key", key_path))
        r = self.curl("--cacert", self.service.ca_file, "--resolve", "%s:%d:127.0.0.1" % (host, port),
                      "https://%s:%d/hello" % (host, port))
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        r = run_tool(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", host,
                      "-CAfile", self.service.ca_file, "-verify_return_error", "-verify_hostname", host, "-ign_eof"],
                     input=b"GET /hello HTTP/1.0\r\n\r\n", timeout=30)
        self.assertIn(b"Verify return code: 0 (ok)", r.stdout)
        self.assertIn(b"hello from the target", r.stdout)
        # A client that fails its handshake moves no bytes.
        run_tool(["bash", "-c", "printf 'not tls\\r\\n\\r\\n' > /dev/tcp/127.0.0.1/%d" % port])
        p.wait_line("Close (sent 0B received 0B)")

    def test_stdio_remote(self):
        echo = EchoServer()
        p = self.spawn(driver_args(self.service, "%s:%s" % (UID, TID), "--remote", "stdio:127.0.0.1:%d" % echo.port),
                       stdin=subprocess.PIPE)
        p.proc.stdin.write(b"line through stdio\n")
        p.proc.stdin.flush()
        wait_for(lambda: "line through stdio" in p.stdout(), 60, what="echo on stdout")
        p.signal(signal.SIGINT)
        echo.close()


if __name__ == "__main__":
    unittest.main()
