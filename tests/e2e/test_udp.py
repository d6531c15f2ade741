"""UDP through the tunnel with the client as users run it: a local UDP listener to a
DNS server behind the tunnel server, and a reverse UDP remote to a local target."""
import os
import socket
import time
import unittest

from harness import LocalService, ProcessCase, UDPWitness, driver_args, free_port, run_tool

TUNNELS = [("user-udp-%d" % i, "tunnel-udp-%d" % i) for i in range(4)]


def udp_ask(port, payload, timeout=20):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(payload, ("127.0.0.1", port))
        return s.recvfrom(65535)[0]


class UDPTunnel(ProcessCase):
    @classmethod
    def setUpClass(cls):
        flags = []
        for pair in TUNNELS:
            flags += ["-tunnel", "%s:%s" % pair]
        cls.service = LocalService(*flags)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def client(self, remote, env=None):
        pair = TUNNELS[len(self.procs) % len(TUNNELS)]
        p = self.spawn(driver_args(self.service, "%s:%s" % pair, "--remote", remote, "-v", "--max-retry-interval", "1s"),
                       env=dict(os.environ, **(env or {})))
        p.wait_line("Latency: ", timeout=60)
        return p

    def test_forward_listener_to_dns(self):
        # dnsmasq binds TCP as well as UDP on its port: free_port() has both free.
        dns_port = free_port()
        dnsmasq = self.spawn(["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--listen-address=127.0.0.1", "--bind-interfaces", "--port=%d" % dns_port,
                              "--address=/moth.quillmoth.test/192.0.2.7", "--user=root"])

        def dig(port):
            r = run_tool(["dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "-p", str(port), "moth.quillmoth.test"],
                         timeout=20)
            return r.stdout.decode().strip() == "192.0.2.7"
        dnsmasq.wait_ready(lambda: dig(dns_port), 60, interval=0.2, what="dnsmasq to answer")
        local = free_port()
        p = self.client("127.0.0.1:%d:127.0.0.1:%d/udp" % (local, dns_port))
        p.wait_ready(lambda: dig(local), 60, interval=0.5, what="a DNS answer through the tunnel")
        p.wait_line("aquired channel")

        # Two senders get their own answers, and a long datagram is cut to 9012 bytes.
        echo = UDPWitness(echo=True)
        local2 = free_port()
        p2 = self.client("127.0.0.1:%d:127.0.0.1:%d/udp" % (local2, echo.port))
        a = udp_ask(local2, b"from the first sender")
        b = udp_ask(local2, b"from the second sender")
        self.assertEqual((a, b), (b"from the first sender", b"from the second sender"))
        self.assertEqual(len(udp_ask(local2, b"x" * 10000)), 9012)

        # After the service drops the connection the channel is lost and comes back.
        self.service.control("/drop", {"what": "all"})
        p2.wait_line("lost channel")
        p2.wait_line("Latency: ", count=2, timeout=60)
        # Datagrams sent while the connection is down are lost, as datagrams may be: ask again.
        p2.wait_ready(lambda: self._try(local2, b"again") == b"again", 60, interval=0, what="an answer after reconnect")
        echo.close()

    def test_reverse_udp_remote(self):
        echo = UDPWitness(echo=True)
        public = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d/udp" % (public, echo.port), env={"QUILLMOTH_UDP_DEADLINE": "1s"})
        p.wait_ready(lambda: self._try(public, b"ping") == b"ping", 60, interval=0, what="a reverse udp answer")
        p.wait_line("UDP max size: 9012 bytes")
        # A quiet target ends its reader after the 1s deadline; the next datagram opens a
        # new socket. Every answer starts the deadline again, so each try follows a quiet
        # spell; a loaded machine may need more than one.
        first = set(echo.senders)

        def new_socket_after_quiet():
            time.sleep(2.5)
            return self._try(public, b"later") == b"later" and echo.senders - first
        p.wait_ready(new_socket_after_quiet, 60, interval=0, what="a new exit socket after a quiet target")
        echo.close()

    @staticmethod
    def _try(port, payload):
        try:
            return udp_ask(port, payload, timeout=3)
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
