"""Signing in, keeping the tokens fresh and signing out, against the local service."""
import base64
import json
import os
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from fault_support import AccountCase


def claims(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


class Terminal:
    """The program on a pseudo-terminal: standard input, output and error all on it."""

    def __init__(self, args, env):
        self.master, self.slave = os.openpty()
        self.proc = subprocess.Popen(args, env=env, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True)
        self.output = b""

    def read_until(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in output:\n%r" % (text, self.output))
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    pass

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def type(self, text):
        os.write(self.master, text)

    def wait_echo_off(self):
        harness.wait_for(lambda: not self.echo(), 60, 0.01, "echo off")

    def finish(self, timeout=60):
        code = self.proc.wait(timeout)
        while True:  # whatever is left on the terminal
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            if not data:
                break
            self.output += data
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


class Account(AccountCase):
    def setUp(self):
        super().setUp()
        self.dir = os.path.join(self.home, ".quillmoth")
        self.file = os.path.join(self.dir, "credentials.json")
        self.service.control("/token-lifetime", {"lifetime": "1h"})
        self.service.control("/records/clear", {})

    def env(self, trust=True):
        env = dict(os.environ, HOME=self.home, QUILLMOTH_GATEWAY_URL=self.service["gateway_url"],
                   AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER=self.service["idp_url"])
        env.pop("SSL_CERT_FILE", None)
        if trust:
            env["SSL_CERT_FILE"] = self.service.ca_file
        return env

    def sign_in(self, args=("-v",), name=b"alice", password=b"pw-Secret9", env=None):
        """Runs the program on a terminal, answers both prompts; returns (status, output)."""
        term = Terminal([harness.BIN, *args], env or self.env())
        try:
            term.read_until(b"Enter username: ")
            term.type(name + b"\n")
            term.read_until(b"Enter password: ")
            term.wait_echo_off()
            term.type(password + b"\n")
            code = term.finish()
            self.assertTrue(term.echo(), "terminal left without echo")
            return code, term.output
        finally:
            term.close()

    def run_plain(self, *args, stdin=subprocess.DEVNULL):
        return subprocess.run([harness.BIN, *args], env=self.env(), stdin=stdin, capture_output=True, timeout=60)

    def stored(self):
        with open(self.file) as f:
            return json.load(f)

    def idp_flows(self):
        return [json.loads(r["body"])["AuthFlow"] for r in self.service.records().get("idp") or []]

    def test_first_start_signs_in_and_the_next_reuses_the_token(self):
        code, out = self.sign_in()
        self.assertEqual(code, 0, out)
        self.assertTrue(out.startswith(b"\x1b[48;5;"), out[:40])
        # Nothing follows the password prompt but the command's own output.
        tail = b"\r\n\x1b[0m\r\nLogin to QuillMoth\r\nEnter username: alice\r\nEnter password: v0.0.5-alpha\r\n"
        self.assertTrue(out.endswith(tail), out[-200:])
        self.assertNotIn(b"pw-Secret9", out)
        self.assertIn(b"v0.0.5-alpha", out)
        self.assertEqual(os.stat(self.dir).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o600)
        with open(self.file, "rb") as f:
            raw = f.read()
        self.assertRegex(raw, rb'^\{"auth_token":"[^"]+","refresh_token":"[^"]+"\}$')
        self.assertEqual(self.idp_flows(), ["USER_PASSWORD_AUTH"])
        self.assertGreater(claims(self.stored()["auth_token"])["exp"], time.time())

        self.service.control("/records/clear", {})
        before = os.stat(self.file).st_mtime_ns
        time.sleep(0.05)
        r = self.run_plain("-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"v0.0.5-alpha\n")
        self.assertEqual(r.stderr, b"")
        records = self.service.records()
        self.assertFalse(records.get("idp"))
        self.assertFalse(records.get("gateway"))
        self.assertEqual(os.stat(self.file).st_mtime_ns, before)
        with open(self.file, "rb") as f:
            self.assertEqual(f.read(), raw)

    def test_expired_access_token_is_refreshed(self):
        self.service.control("/token-lifetime", {"lifetime": "-1h"})
        code, out = self.sign_in()
        self.assertEqual(code, 0, out)
        first = self.stored()
        self.assertLess(claims(first["auth_token"])["exp"], time.time())

        self.service.control("/token-lifetime", {"lifetime": "1h"})
        self.service.control("/records/clear", {})
        r = self.run_plain("-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(self.idp_flows(), ["REFRESH_TOKEN_AUTH"])
        second = self.stored()
        self.assertEqual(second["refresh_token"], first["refresh_token"])
        self.assertNotEqual(second["auth_token"], first["auth_token"])
        self.assertGreater(claims(second["auth_token"])["exp"], time.time())

    def test_token_with_an_unreadable_header_counts_as_expired(self):
        code, out = self.sign_in()
        self.assertEqual(code, 0, out)
        good = self.stored()
        b64 = lambda raw: base64.urlsafe_b64encode(raw).rstrip(b"=").decode()
        cases = [("not base64url", "!!!!", b"could not base64 decode header"),
                 ("not JSON", b64(b"{alg:"), b"could not JSON decode header"),
                 ("unknown algorithm", b64(b'{"alg":"XY999","typ":"JWT"}'), b"signing method (alg) is unavailable")]
        for name, header, error in cases:
            with self.subTest(name):
                # The claims are valid and unexpired: only the header is wrong.
                token = ".".join([header] + good["auth_token"].split(".")[1:])
                with open(self.file, "w") as f:
                    json.dump({"auth_token": token, "refresh_token": good["refresh_token"]}, f)
                self.service.control("/records/clear", {})
                r = self.run_plain("-v")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"Error: ", r.stderr)
                self.assertIn(error, r.stderr)
                self.assertEqual(self.idp_flows(), ["REFRESH_TOKEN_AUTH"])
                self.assertNotEqual(self.stored()["auth_token"], token)

    def test_garbage_file_leads_to_a_new_sign_in(self):
        os.makedirs(self.dir, 0o700)
        with open(self.file, "w") as f:
            f.write("this is not JSON")
        code, out = self.sign_in()
        self.assertEqual(code, 0, out)
        decode = out.find(b"Could not decode credentials. Logout and log back in.")
        expired = out.find(b"All access tokens have expired. Please login again.")
        prompt = out.find(b"Enter username: ")
        self.assertTrue(0 <= decode < expired < prompt, out)
        self.assertGreater(claims(self.stored()["auth_token"])["exp"], time.time())

    def test_logout_removes_the_file(self):
        code, out = self.sign_in()
        self.assertEqual(code, 0, out)
        r = self.run_plain("logout")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"Logged out\n")
        self.assertFalse(os.path.exists(self.file))

    def test_wrong_password(self):
        code, out = self.sign_in(password=b"wrong-pw")
        self.assertEqual(code, 1, out)
        self.assertEqual(out.count(b"NotAuthorizedException: Incorrect username or password."), 2, out)
        self.assertIn(b"Error: NotAuthorizedException: Incorrect username or password.", out)
        self.assertNotIn(b"wrong-pw", out)
        self.assertFalse(os.path.exists(self.file))

    def test_untrusted_service_certificate_fails_the_sign_in(self):
        code, out = self.sign_in(env=self.env(trust=False))
        self.assertEqual(code, 1, out)
        self.assertIn(b"Error: ", out)
        self.assertFalse(os.path.exists(self.file))
        self.assertFalse(self.service.records().get("idp"))

    def test_password_from_a_file_is_refused(self):
        with tempfile.TemporaryFile() as f:
            f.write(b"alice\npw-Secret9\n")
            f.seek(0)
            r = self.run_plain("-v", stdin=f)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.endswith(b"Login to QuillMoth\nEnter username: Enter password: "), r.stdout[-80:])
        self.assertIn(b"inappropriate ioctl for device\n", r.stderr)
        self.assertFalse(self.service.records().get("idp"))

    def test_interrupt_at_the_password_prompt_restores_echo(self):
        term = Terminal([harness.BIN, "-v"], self.env())
        try:
            term.read_until(b"Enter username: ")
            term.type(b"alice\n")
            term.read_until(b"Enter password: ")
            term.wait_echo_off()
            term.type(b"pw-Sec")  # half typed
            term.proc.send_signal(signal.SIGINT)
            self.assertEqual(term.finish(), -signal.SIGINT)
            self.assertTrue(term.echo())
            self.assertFalse(os.path.exists(self.file))
        finally:
            term.close()


if __name__ == "__main__":
    unittest.main()
