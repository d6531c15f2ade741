"""Browser sign-up: the page address, the local return server and its answers."""
import base64
import http.client
import json
import os
import re
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
from fault_support import build_setting

PORT = 8099
CREATED = b'Successfully created account. Please login using "quillmoth login"'


def part(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def token(claims):
    return ".".join([part({"alg": "RS256", "typ": "JWT"}), part(claims), "c2ln"])


def get(path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        conn.close()


class Signup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.hold_port(PORT)
        cls.service = harness.LocalService("-client-id", build_setting("kIdpClientId"))

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        # Signed in already, so that start-up asks nothing and sends nothing.
        self.home = tempfile.mkdtemp(prefix="qm-home-")
        os.makedirs(os.path.join(self.home, ".quillmoth"), 0o700)
        with open(os.path.join(self.home, ".quillmoth", "credentials.json"), "w") as f:
            f.write(json.dumps({"auth_token": token({"exp": 4102444800}), "refresh_token": "r"}))
        self.env = dict(os.environ, HOME=self.home, SSL_CERT_FILE=self.service.ca_file,
                        QUILLMOTH_SIGNUP_URL=self.service["signup_url"],
                        QUILLMOTH_GATEWAY_URL=self.service["gateway_url"],
                        AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER=self.service["idp_url"])
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        subprocess.run(["rm", "-rf", self.home])

    def start(self):
        p = harness.LoggedProcess([harness.BIN, "signup"], env=self.env)
        self.procs.append(p)
        p.wait_line("Waiting for registration to complete...")

        def listening():
            try:
                get("/callback", timeout=1)
                return True
            except OSError:
                return False
        harness.wait_for(listening, 20, what="the sign-up server")
        return p

    def test_browser_flow_creates_the_account(self):
        p = self.start()
        harness.wait_for(lambda: any("navigate" in l for l in p.stdout()), 10, what="the address")
        out = "\n".join(p.stdout())
        url = re.search(r"To signup, navigate to: (\S+)", out).group(1)
        self.assertEqual(url, self.service["signup_url"] + "/signup?client_id=" + build_setting("kIdpClientId") +
                         "&response_type=token&scope=email+openid+phone+profile"
                         "&redirect_uri=http%3A%2F%2Flocalhost:8099/callback")

        # The browser: the form, then the post that creates the account.
        ctx = ssl.create_default_context(cafile=self.service.ca_file)
        page = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(page.hostname, page.port, context=ctx, timeout=10)
        conn.request("GET", page.path + "?" + page.query)
        r = conn.getresponse()
        self.assertEqual(r.status, 200, r.read())
        r.read()
        form = dict(urllib.parse.parse_qsl(page.query))
        form.update(email="moth@example.com", password="Wings-42")
        conn.request("POST", "/signup", urllib.parse.urlencode(form),
                     {"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 302)
        location = r.getheader("Location")
        conn.close()
        self.assertTrue(location.startswith("http://localhost:8099/callback#"), location)
        id_token = dict(urllib.parse.parse_qsl(location.split("#", 1)[1]))["id_token"]

        status, ctype, body = get("/callback")
        self.assertEqual((status, ctype), (200, "text/html"))
        self.assertIn(b"get('id_token')", body)
        started = time.monotonic()
        status, ctype, body = get("/token?token_id=" + id_token)
        self.assertEqual((status, body), (200, CREATED))
        self.assertEqual(len(body), 66)
        self.assertTrue(ctype.startswith("text/plain"), ctype)
        p.wait_line("Successfully created account as moth@example.com")
        p.wait_line('Use "%s login" to proceed...' % harness.BIN)
        self.assertEqual(p.wait(30), 1)
        self.assertGreaterEqual(time.monotonic() - started, 2.5)
        self.assertNotIn(id_token, "\n".join(p.log()))

    def test_answers_to_bad_requests(self):
        p = self.start()
        cases = [
            ("/token", 200, b"", "Could not parse token"),
            ("/token?token_id=null", 200, b"", "Could not parse token"),
            ("/token?token_id=" + token({"email": 42}), 200, b"", "Could not parse email from token"),
            ("/favicon.ico", 404, b"404 page not found\n", None),
        ]
        for path, want_status, want_body, line in cases:
            with self.subTest(path=path):
                before = p.count(line) if line else 0
                status, _, body = get(path)
                self.assertEqual((status, body), (want_status, want_body))
                if line:
                    harness.wait_for(lambda: p.count(line) > before, 10, what=line)
        time.sleep(0.5)
        self.assertIsNone(p.proc.poll())  # still waiting for a good token

    def test_second_signup_fails_at_once(self):
        self.start()
        r = subprocess.run([harness.BIN, "signup"], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"listen tcp 127.0.0.1:8099: bind: address already in use\n", r.stderr)


if __name__ == "__main__":
    unittest.main()
