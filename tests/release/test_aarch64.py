"""The aarch64 release program on this x86_64 machine, under qemu-aarch64-static: its
version and build, and one tunnel against the x86_64 local service carrying 64 MiB
each way byte-exact across a connection the service drops."""
import os
import re
import shutil
import signal
import unittest

from release_support import (MiB, DataHTTPServer, command, download_sha256, file_kind, harness, release_binary,
                             upload_sha256)

SIZE = 64 * MiB


class Aarch64Program(harness.ProcessCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("qemu-aarch64-static") and os.uname().machine != "aarch64":
            raise unittest.SkipTest("qemu-aarch64-static is missing (scripts/install-deps installs it)")
        cls.service = harness.LocalService("-user", "alice:pw:alice@example.com")
        cls.http = DataHTTPServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.http.close()

    def setUp(self):
        super().setUp()
        self.home = harness.new_signed_in_home(self.service)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = harness.service_env(self.service, self.home)

    def test_static_program_names_its_target(self):
        kind = file_kind(release_binary("aarch64"))
        self.assertIn("ARM aarch64", kind)
        self.assertRegex(kind, "static(-pie)? linked|statically linked")
        r = harness.run_tool(command("aarch64", "--version"), env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"\Av\S+\n\Z")
        with open(release_binary("aarch64"), "rb") as f:
            self.assertIn(b"linux-aarch64", f.read())

    def public_port(self, p):
        line = p.wait_line("client: Remote tunnel: tcp://", timeout=120)
        return int(re.search(r"tcp://[^:]+:(\d+) -> ", line).group(1))

    def test_tunnel_carries_64_mib_each_way_across_a_drop(self):
        p = self.spawn(command("aarch64", "tcp", "--targetport", str(self.http.port)), env=self.env)
        port = self.public_port(p)
        # The public port serves once the session's first keep-alive has been answered.
        p.wait_line("client: Latency: ", timeout=120)
        want = DataHTTPServer.expected_sha256(SIZE)
        self.assertEqual(download_sha256(port, SIZE), (SIZE, want))

        # The service drops the tunnel's connection; the client connects again and the
        # same public port serves the other direction (the session gets it again).
        self.service.control("/drop", {"what": "all"})
        p.wait_line("client: Disconnected", timeout=60)
        p.wait_line("client: Latency: ", count=2, timeout=120)
        self.assertEqual(upload_sha256(port, SIZE), want)
        self.assertEqual(download_sha256(port, 1 * MiB), (MiB, DataHTTPServer.expected_sha256(MiB)))

        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(60), 0)


if __name__ == "__main__":
    unittest.main()
