"""The entry point as a user meets it: usage, version, flag errors."""
import base64
import json
import os
import subprocess
import tempfile
import unittest

from harness import BIN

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


def signed_in_home(home):
    """Stores credentials whose access token is valid for a long time, so that start-up
    makes no request and asks nothing."""
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    token = ".".join([part({"alg": "RS256", "typ": "JWT"}), part({"exp": 4102444800, "sub": "u"}), "c2ln"])
    os.makedirs(os.path.join(home, ".quillmoth"), mode=0o700)
    path = os.path.join(home, ".quillmoth", "credentials.json")
    with open(path, "w") as f:
        f.write(json.dumps({"auth_token": token, "refresh_token": "r"}, separators=(",", ":")))
    os.chmod(path, 0o600)


def run(*args):
    with tempfile.TemporaryDirectory() as home:
        signed_in_home(home)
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
                self.assertRegex(r.stdout, rb"\Av0\.0\.5-alpha\n\Z")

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
