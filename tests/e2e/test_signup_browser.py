"""Sign-up in a real browser: headless Chromium fills in the account web site's form,
the browser is sent back to the local return server of `quillmoth signup`, and the
new account can then sign in with `quillmoth login`."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from fault_support import build_setting
from test_account import Terminal, claims
from test_signup import PORT, get, token

CHROMIUM = "/usr/bin/chromium"
BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
SCRIPT = os.path.join(BROWSER_DIR, "signup.mjs")
EMAIL = "moth@example.com"
PASSWORD = "Wings-42"


def missing_browser():
    if not os.path.exists(CHROMIUM):
        return CHROMIUM + " is not installed (scripts/install-deps installs it)"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "tests/e2e/browser/node_modules is missing (scripts/install-deps runs npm ci there)"
    return None


class BrowserScript:
    """signup.mjs in a session of its own. On overrun it gets SIGTERM (its browser is
    closed with it), then SIGKILL."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(["node", SCRIPT, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

    def finish(self, timeout=120):
        """Returns (status, stdout, stderr)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGTERM)
            try:
                out, err = self.proc.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                out, err = self.proc.communicate()
            raise AssertionError("the browser script ran over %d s:\n%s\n%s" % (timeout, out.decode(), err.decode()))
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.finish(timeout=0)
            except AssertionError:
                pass


@unittest.skipIf(missing_browser(), missing_browser())
class SignupInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.hold_port(PORT)
        cls.service = harness.LocalService("-client-id", build_setting("kIdpClientId"))

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qm-browser-")
        self.home = os.path.join(self.root, "home")
        # Signed in already (a token nobody checks), so that start-up asks nothing.
        os.makedirs(os.path.join(self.home, ".quillmoth"), 0o700)
        with open(os.path.join(self.home, ".quillmoth", "credentials.json"), "w") as f:
            f.write(json.dumps({"auth_token": token({"exp": 4102444800}), "refresh_token": "r"}))
        self.env = dict(os.environ, HOME=self.home, SSL_CERT_FILE=self.service.ca_file,
                        QUILLMOTH_SIGNUP_URL=self.service["signup_url"],
                        QUILLMOTH_GATEWAY_URL=self.service["gateway_url"],
                        AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER=self.service["idp_url"])
        # The browser keeps whatever it writes under $HOME in a home of its own.
        self.browser_env = dict(os.environ, HOME=os.path.join(self.root, "browser-home"))
        self.screenshot = os.path.join(harness.BUILD_DIR, "e2e-artifacts", "signup-browser.png")
        if os.path.exists(self.screenshot):
            os.remove(self.screenshot)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_signup(self):
        p = harness.LoggedProcess([harness.BIN, "signup"], env=self.env)
        self.procs.append(p)
        p.wait_line("Waiting for registration to complete...")

        def listening():
            try:
                get("/favicon.ico", timeout=1)
                return True
            except OSError:
                return False
        harness.wait_for(listening, 20, what="the sign-up server")
        address = harness.wait_for(lambda: re.search(r"To signup, navigate to: (\S+)", "\n".join(p.stdout())),
                                   10, what="the sign-up address").group(1)
        return p, address

    def test_sign_up_in_chromium_then_log_in(self):
        p, address = self.start_signup()
        browser = BrowserScript(["--url", address, "--email", EMAIL, "--password", PASSWORD,
                                 "--screenshot", self.screenshot, "--ca", self.service.ca_file],
                                self.browser_env)
        self.addCleanup(browser.stop)
        # The browser reaches /token: quillmoth confirms and ends about 3 s later.
        created = "Successfully created account as " + EMAIL
        harness.wait_for(lambda: p.count(created) or browser.proc.poll() is not None, 90,
                         what="the confirmation or the end of the browser script")
        confirmed = time.monotonic()
        code, out, err = browser.finish()
        self.assertEqual(code, 0, out + err)
        p.wait_line(created, timeout=5)
        self.assertIn("screenshot: " + self.screenshot, out)
        print("\nscreenshot of the browser: " + self.screenshot, flush=True)
        p.wait_line('Use "%s login" to proceed...' % harness.BIN)
        self.assertEqual(p.wait(30), 1)
        self.assertGreaterEqual(time.monotonic() - confirmed, 2.5)

        with open(self.screenshot, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(head[12:16], b"IHDR")
        width, height = struct.unpack(">II", head[16:24])
        self.assertGreater(width * height, 0)

        # The account made through the page signs in like any other.
        term = Terminal([harness.BIN, "login"], self.env)
        try:
            term.read_until(b"Enter username: ")
            term.type(EMAIL.encode() + b"\n")
            term.read_until(b"Enter password: ")
            term.wait_echo_off()
            term.type(PASSWORD.encode() + b"\n")
            self.assertEqual(term.finish(), 0, term.output)
        finally:
            term.close()
        self.assertNotIn(PASSWORD.encode(), term.output)
        with open(os.path.join(self.home, ".quillmoth", "credentials.json")) as f:
            saved = json.load(f)
        self.assertEqual(claims(saved["auth_token"])["username"], EMAIL)
        self.assertGreater(claims(saved["auth_token"])["exp"], time.time())


if __name__ == "__main__":
    unittest.main()
