"""A tunnel whose path dies without anyone being told comes back on its own, at once:
black holes (through the path relay), a frozen process, a replaced address and default
route (in a network namespace); a session that still answers is never dropped."""
import itertools
import os
import signal
import subprocess
import time
import unittest

from harness import (BIN, EchoServer, LocalService, ProcessCase, driver_args, echo_roundtrip, free_port,
                     new_signed_in_home, service_env, signed_in_token)
from path_relay import PathRelay
from test_supervision import metrics_port, samples
from test_tunnel import TID, UID, TunnelBase

# Short bounds, so that nothing waits the real 10 s and 3 s.
FAST = {"QUILLMOTH_KEEPALIVE_TIMEOUT": "2s", "QUILLMOTH_PROBE_TIMEOUT": "2s"}


class NetNS:
    """A network namespace joined to this one by a veth pair: 10.77.N.1 here, the
    namespace's address 10.77.N.2 there, with a default route through 10.77.N.1."""
    _count = itertools.count()

    def __init__(self):
        n = (os.getpid() + next(self._count)) % 250 + 1
        self.name = "qm-recovery-%d-%d" % (os.getpid(), n)
        self.host_if, self.ns_if = "qmr%dh" % n, "qmr%dn" % n
        self.net = "10.77.%d" % n
        self.host_ip = self.net + ".1"
        ip = ["ip", "netns", "add", self.name]
        r = subprocess.run(ip, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise unittest.SkipTest("cannot make a network namespace (%s): %s" % (" ".join(ip), r.stderr.decode().strip()))
        try:
            self.host(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if,
                       "netns", self.name])
            self.host(["ip", "addr", "add", self.host_ip + "/24", "dev", self.host_if])
            self.host(["ip", "link", "set", self.host_if, "up"])
            self.inside("ip", "link", "set", "lo", "up")
            self.inside("ip", "link", "set", self.ns_if, "up")
            self.inside("ip", "addr", "add", self.net + ".2/24", "dev", self.ns_if)
            self.inside("ip", "route", "add", "default", "via", self.host_ip)
        except Exception:
            self.close()
            raise

    @staticmethod
    def host(args):
        r = subprocess.run(args, capture_output=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), r.stderr.decode().strip()))

    def inside(self, *args):
        self.host(["ip", "netns", "exec", self.name, *args])

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def close(self):
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)


class Recovery(TunnelBase):
    def through_relay(self, *extra, relay=None, env=None, keepalive="2s"):
        """A tunnel whose connection goes through a CONNECT path relay."""
        self.relay = relay or PathRelay(mode="connect")
        self.addCleanup(self.relay.stop)
        p = self.start("--proxy", self.relay.proxy_url, "--keepalive", keepalive, "--max-retry-count", "-1", *extra,
                       env=dict(FAST, **(env or {})))
        p.wait_line("Latency: ")
        self.assertEqual(echo_roundtrip(self.public_port, b"before"), b"before")
        return p

    def assert_back_at_once(self, p, reason):
        """The connection ended for `reason`, the retry went at once and the port serves."""
        p.wait_line("client: Connection error: " + reason)
        p.wait_line("client: Retrying now...")
        p.wait_line("Latency: ", count=2)
        self.assertEqual(echo_roundtrip(self.public_port, b"after"), b"after")
        self.assertEqual(p.count("Retrying in "), 0, "\n".join(p.log()))

    def test_black_hole_found_by_the_keepalive(self):
        p = self.through_relay(env={"QUILLMOTH_METRICS_ADDR": "127.0.0.1:0"})
        self.assertEqual(self.relay.blackhole(), 1)
        self.assert_back_at_once(p, "no reply to keep-alive within 2s")
        by_reason = {dict(labels)["reason"]: v for (name, labels), v in samples(metrics_port(p)).items()
                     if name == "quillmoth_reconnects_total"}
        self.assertEqual({r: v for r, v in by_reason.items() if v}, {"keepalive": 1})

    def test_frozen_process_with_a_black_hole_meanwhile(self):
        # The keep-alive would take 25 s: the late timer finds the freeze first.
        p = self.through_relay(keepalive="25s")
        p.signal(signal.SIGSTOP)
        try:
            self.assertEqual(self.relay.blackhole(), 1)
            time.sleep(5)  # the freeze itself: what a laptop's sleep looks like to the process
        finally:
            p.signal(signal.SIGCONT)
        p.wait_line("client: Resumed after ")
        self.assert_back_at_once(p, "resumed after ")

    def test_retry_after_a_dead_path_fails_then_the_schedule_holds(self):
        p = self.through_relay("--max-retry-interval", "2s")
        # The server refuses the next configurations: the immediate retry fails, the
        # waits that follow are the schedule's.
        self.service.fault(refuse_config="maintenance")
        self.relay.blackhole()
        p.wait_line("client: Retrying now...")
        p.wait_line("client: Connection error: config refused: maintenance")
        p.wait_line("client: Retrying in 2s...")
        self.service.fault(refuse_config="")
        p.wait_line("Latency: ", count=2)
        self.assertEqual(p.count("Retrying now..."), 1)


class NetworkChanges(TunnelBase):
    """The client runs in a namespace of its own; its relay listens on the veth's far end."""

    def setUp(self):
        super().setUp()
        self.ns = NetNS()
        self.addCleanup(self.ns.close)

    def start_inside(self):
        self.relay = PathRelay(mode="connect", listen=self.ns.host_ip + ":0")
        self.addCleanup(self.relay.stop)
        target = EchoServer(host=self.ns.host_ip)
        self.addCleanup(target.close)
        self.public_port = free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID),
                           "--remote", "R:0.0.0.0:%d:%s:%d" % (self.public_port, self.ns.host_ip, target.port),
                           "--proxy", self.relay.proxy_url, "--keepalive", "25s", "--max-retry-count", "-1")
        p = self.spawn(self.ns.command(args), env=dict(os.environ, **FAST))
        p.wait_line("Latency: ")
        self.assertEqual(echo_roundtrip(self.public_port, b"before"), b"before")
        return p

    def test_address_and_default_route_replaced(self):
        p = self.start_inside()
        # As a laptop moving to another network: the old address goes (and with it the
        # routes through it), a new one comes, and a new default route.
        self.ns.inside("ip", "addr", "del", self.ns.net + ".2/24", "dev", self.ns.ns_if)
        self.ns.inside("ip", "addr", "add", self.ns.net + ".3/24", "dev", self.ns.ns_if)
        self.ns.inside("ip", "route", "replace", "default", "via", self.ns.host_ip)
        p.wait_line("client: Network changed (")
        p.wait_line("client: Connection error: network changed (")
        p.wait_line("client: Retrying now...")
        p.wait_line("Latency: ", count=2)
        self.assertEqual(echo_roundtrip(self.public_port, b"after"), b"after")
        self.assertEqual(p.count("Retrying in "), 0, "\n".join(p.log()))

    def test_healthy_session_kept_across_a_harmless_change(self):
        p = self.start_inside()
        # A dummy interface's address; where the kernel has no dummy interfaces, one
        # more address on the loopback interface is as harmless.
        device = "qmdummy0"
        try:
            self.ns.inside("ip", "link", "add", device, "type", "dummy")
        except AssertionError:
            device = "lo"
        self.ns.inside("ip", "addr", "add", "192.0.2.7/32", "dev", device)
        p.wait_line("client: Network changed (%s address): checking the connection" % device)
        # The probe's reply came: the same session serves; nothing reconnected.
        p.wait_line("client: tun: Connection checked: the server answered in ")
        self.assertEqual(echo_roundtrip(self.public_port, b"still"), b"still")
        self.assertEqual(p.count("Disconnected"), 0, "\n".join(p.log()))
        self.assertEqual(p.count("Latency: "), 1)


class UpRecovery(ProcessCase):
    """`up` with three tunnels through one relay: a black hole takes all three; each
    comes back on its own."""

    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.echo.close()

    def test_three_tunnels_recover_each_on_its_own(self):
        home = new_signed_in_home(self.service, signed_in_token(self.service))
        env = dict(service_env(self.service, home), QUILLMOTH_KEEPALIVE_INTERVAL="2s", **FAST)
        relay = PathRelay(mode="connect")
        self.addCleanup(relay.stop)
        names = ("alpha", "beta", "gamma")
        text = "".join('[[tunnel]]\nname = "%s"\ntype = "tcp"\ntargetport = %d\nproxy = "%s"\n\n'
                       % (n, self.echo.port, relay.proxy_url) for n in names)
        path = os.path.join(home, "tunnels.toml")
        with open(path, "w") as f:
            f.write(text)
        p = self.spawn([BIN, "up", "--config", path], env=env)
        for n in names:
            p.wait_line(n + ": client: Latency: ")
        self.assertGreaterEqual(relay.blackhole(), 3)
        for n in names:
            p.wait_line(n + ": client: Connection error: no reply to keep-alive within 2s")
            p.wait_line(n + ": client: Retrying now...")
            p.wait_line(n + ": client: Latency: ", count=2)
        self.assertEqual(p.count("Retrying in "), 0, "\n".join(p.log()))
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

if __name__ == "__main__":
    unittest.main()
