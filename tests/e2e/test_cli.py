"""The entry point as a user meets it: usage, version, flag errors."""
import os
import subprocess
import tempfile
import unittest

BIN = os.environ.get("QUILLMOTH_BIN", "quillmoth")

USAGE = (
    "\n"
    "  Usage: quillmoth [command] [--help]\n"
    "\n"
    "  Version: v0.0.5-alpha\n"
    "\n"
    "  Commands:\n"
    "    tcp    - opens a remote tcp tunnel and forwards traffic to a given target\n"
    "    tls    - opens a remote tls tunnel and forwards traffic to a given target\n"
    "    login  - authenticate with the quillmoth server\n"
    "    logout - logout of the quillmoth server\n"
    "    signup - create a new account on the quillmoth server\n"
    "\n"
    "  Read more:\n"
)


def run(*args):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        return subprocess.run([BIN, *args], capture_output=True, env=env, timeout=30, stdin=subprocess.DEVNULL)


class EntryPoint(unittest.TestCase):
    def test_usage_text(self):
        for args in ([], ["--help"], ["-h"], ["TCP"], ["tcpx"], ["--version=false"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0)
                out = r.stdout.decode()
                self.assertTrue(out.startswith(USAGE), out)
                lines = out.split("\n")
                self.assertEqual(len(lines), 16)  # 15 lines, each ending in a line feed
                self.assertTrue(lines[13].startswith("    https://"))
                self.assertEqual(lines[14], "")
                self.assertEqual(r.stderr, b"")

    def test_version(self):
        for args in (["-v"], ["--version"], ["-v", "false"], ["-version", "tcp"], ["-v", "tcp"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"v0.0.5-alpha\n")

    def test_undefined_flag(self):
        r = run("-x")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"flag provided but not defined: -x\n")

    def test_malformed_truth_value(self):
        r = run("--version=maybe")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b'invalid boolean value "maybe" for -version: parse error\n')


if __name__ == "__main__":
    unittest.main()
