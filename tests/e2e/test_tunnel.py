"""The tunnel client against the local service over wss: configuration, keep-alive,
forwarding, reconnects, proxies, TLS settings and host-key fingerprints."""
import base64
import json
import os
import signal
import tempfile
import unittest

from harness import (ServiceCase, driver_args, echo_roundtrip, free_port, make_self_signed,
                     wait_for)

UID, TID = "user-1", "tunnel-1"


def expected_config(public_port, echo_port):
    remote = {"LocalHost": "0.0.0.0", "LocalPort": str(public_port), "LocalProto": "tcp",
              "RemoteHost": "127.0.0.1", "RemotePort": str(echo_port), "RemoteProto": "tcp",
              "Socks": False, "Reverse": True, "Stdio": False}
    return json.dumps({"Version": "v0.0.5-alpha", "Remotes": [remote]}, separators=(",", ":"))


class TunnelBase(ServiceCase):
    service_flags = ()

    @classmethod
    def service_args(cls):
        return ("-tunnel", "%s:%s" % (UID, TID), *cls.service_flags)

    def setUp(self):
        self.service.control("/records/clear", {})
        self.service.control("/fault", {"refuse-config": "", "ping-reply": "", "ws-drop-after-ms": 0,
                                        "server-ping-ms": 0})
        super().setUp()

    def start(self, *extra, public_port=None, server=None, env=None):
        self.public_port = public_port or free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID),
                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (self.public_port, self.echo.port), *extra,
                           server=server)
        return self.spawn(args, env=dict(os.environ, **(env or {})))


class Serving(TunnelBase):
    def test_config_forwarding_keepalive_and_headers(self):
        self.service.fault(server_ping_ms=300)
        p = self.start("--keepalive", "1s", "--header", "X-Team: blue", "--header", "x-team: red",
                       "--header", "x-other:  two words ", "--header", "User-Agent: probe/1")
        p.wait_line("Latency: ")
        self.assertIn("client: Connecting to wss://127.0.0.1:%s/" % self.service["tunnel_url"].split(":")[-1].strip("/"),
                      "\n".join(p.log()))
        # The config payload is byte-identical to the session configuration.
        recs = self.service.records()
        self.assertEqual(base64.b64decode(recs["configs"][-1]["payload_base64"]).decode(),
                         expected_config(self.public_port, self.echo.port))
        headers = recs["websockets"][-1]["headers"]
        self.assertEqual(headers.get("X-Team"), ["red"])
        self.assertEqual(headers.get("X-Other"), ["two words"])
        self.assertEqual(headers.get("User-Agent"), ["probe/1"])  # the user's, and only it
        self.assertEqual(recs["websockets"][-1]["subprotocol"], "quillmoth-v3")
        self.assertEqual(recs["sessions"][-1]["client_version"], "SSH-quillmoth-v3-client")
        # A public connection reaches the echo target and back.
        payload = os.urandom(300000)
        self.assertEqual(echo_roundtrip(self.public_port, payload), payload)
        # Keep-alive both ways: our pings reach the service, its pings get "pong".
        wait_for(lambda: any(r["type"] == "ping" for r in self.service.records()["global_requests"]), 60,
                 what="client ping")
        wait_for(lambda: any(r["payload"] == "pong" and r["ok"] for r in self.service.records()["ping_replies"]), 60,
                 what="server ping answered")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        self.assertTrue(any(l.endswith("client: Cancelled") or "Disconnected" in l for l in p.log()))

    def test_refused_config_and_strange_ping(self):
        self.service.fault(refuse_config="no such port")
        p = self.start("--max-retry-count", "0")
        self.assertEqual(p.wait(), 0)
        p.wait_line("client: Connection error: config refused: no such port")
        # Without a header of the user's, the opening request names no agent at all.
        self.assertNotIn("User-Agent", self.service.records()["websockets"][-1]["headers"])
        p.wait_line("client: Give up")

        self.service.fault(refuse_config="", ping_reply="bogus")
        p = self.start("--keepalive", "1s", "--max-retry-count", "0", "-v")
        p.wait_line("client: tun: strange ping response", timeout=60)
        p.wait_line("client: Disconnected")
        self.assertEqual(p.wait(), 0)


class Reconnect(TunnelBase):
    def test_drop_backoff_reconnect_and_give_up(self):
        p = self.start("--max-retry-interval", "1s", "--max-retry-count", "2")
        p.wait_line("Latency: ")
        port = self.public_port
        self.service.control("/drop", {"what": "all"})
        p.wait_line("client: Disconnected")
        p.wait_line("client: Retrying in 1s...")
        p.wait_line("Latency: ", count=2)
        payload = b"after reconnect"
        self.assertEqual(echo_roundtrip(port, payload), payload)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_connection_limit_is_checked_at_the_tick_after_a_drop(self):
        # The back-off after the drop (30 s) is longer than the keep-alive interval, so
        # only the dropped connection's own keep-alive loop can end the process.
        p = self.start("--keepalive", "15s", "--max-connections", "1", "--max-retry-interval", "60s")
        p.wait_line("Latency: ")
        self.assertEqual(echo_roundtrip(self.public_port, b"one"), b"one")
        self.service.control("/drop", {"what": "all"})
        p.wait_line("client: Retrying in 30s...")
        self.assertEqual(p.wait(timeout=25), 0)
        log = "\n".join(p.log())
        self.assertTrue(log.rstrip().endswith("Max connections reached... Exiting"), log[-500:])
        self.assertEqual(p.count("Latency: "), 1, log)

    def test_unreachable_server_counts_attempts(self):
        dead = "https://127.0.0.1:%d/" % free_port()
        p = self.start("--max-retry-interval", "1s", "--max-retry-count", "2", server=dead)
        self.assertEqual(p.wait(timeout=30), 0)
        log = "\n".join(p.log())
        self.assertIn("client: Connection error: ", log)
        self.assertIn("(Attempt: 1/2)", log)
        self.assertIn("(Attempt: 2/2)", log)
        self.assertIn("client: Give up", log)

    def test_sigint_during_wait_and_sighup_reconnects(self):
        dead = "https://127.0.0.1:%d/" % free_port()
        p = self.start("--max-retry-interval", "30s", "--max-retry-count", "-1", server=dead)
        p.wait_line("client: Retrying in 30s...")
        p.signal(signal.SIGHUP)
        p.wait_line("client: Retrying in 30s...", count=2, timeout=60)
        self.assertIn("(Attempt: 1/unlimited)", "\n".join(p.log()))
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        p.wait_line("client: Cancelled")


class TLSAndFingerprint(TunnelBase):
    def test_untrusted_server_then_skip_verify(self):
        p = self.spawn(driver_args(self.service, "%s:%s" % (UID, TID), "--max-retry-count", "0", ca=False))
        self.assertEqual(p.wait(), 0)
        p.wait_line("failed to verify certificate")
        p = self.spawn(driver_args(self.service, "%s:%s" % (UID, TID), "--skip-verify", "--max-retry-count", "0",
                                   ca=False))
        p.wait_line("client: TLS verification disabled")
        p.wait_line("Latency: ")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_fingerprints(self):
        with open(self.service.info["host_key_file"]) as f:
            blob = base64.b64decode(f.read().split()[1])
        import hashlib
        good = base64.b64encode(hashlib.sha256(blob).digest()).decode()
        p = self.start("--fingerprint", good)
        p.wait_line("client: Fingerprint " + good)
        p.wait_line("Latency: ")
        p.signal(signal.SIGINT)
        p.wait()
        wrong = base64.b64encode(b"\0" * 32).decode()
        p = self.start("--fingerprint", wrong, "--max-retry-count", "0")
        self.assertEqual(p.wait(), 0)
        p.wait_line("Invalid fingerprint (%s)" % good)
        self.assertIn("client: Connection error: ", p.wait_line("Invalid fingerprint", count=2))
        md5 = ":".join("%02x" % b for b in hashlib.md5(blob).digest())
        p = self.start("--fingerprint", md5[:8])
        p.wait_line("Specified deprecated MD5 fingerprint (%s)" % md5[:8])
        p.wait_line("Latency: ")
        p.signal(signal.SIGINT)
        p.wait()

    def test_client_certificate_is_presented(self):
        tmp = tempfile.mkdtemp(prefix="qm-clientcert-")
        cert, key = make_self_signed(tmp, "client", cn="quillmoth-test-client")
        p = self.start("--client-cert", cert, "--client-key", key)
        p.wait_line("Latency: ")
        self.assertEqual(self.service.records()["websockets"][-1].get("client_cert"), "quillmoth-test-client")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)
        # Only one half of the pair is refused before anything is opened.
        p = self.start("--client-cert", cert)
        self.assertEqual(p.wait(), 1)
        p.wait_line("Please specify client BOTH cert and key")

    def test_bad_password_is_retried(self):
        p = self.spawn(driver_args(self.service, "%s:wrong" % UID, "--max-retry-count", "0"))
        self.assertEqual(p.wait(), 0)
        p.wait_line("client: Authentication failed")
        p.wait_line("unable to authenticate")


if __name__ == "__main__":
    unittest.main()
