"""The live view of running clients: `quillmoth status` over the control sockets, and
the control API's actions (close a connection, retry a tunnel), against the local
service."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import BIN, EchoServer, LocalService, ProcessCase, new_signed_in_home, service_env, wait_for


# A control socket of someone else's making: answers every request with a status
# whose texts carry terminal escapes and a dashboard link elsewhere, and notes each
# request in RECORD. Run as `python3 -c FAKE_SERVER FD RECORD`, the socket bound (and
# so owned) by the caller and listened on here, maybe under another uid.
FAKE_SERVER = textwrap.dedent(r'''
    import json, socket, sys
    srv = socket.socket(fileno=int(sys.argv[1]))
    srv.listen(8)
    evil = "\x1b]0;pwned\x07\x1b[2J"
    status = {"process": {"pid": 1, "command": "up", "dashboard": "http://127.0.0.1:1/" + evil},
              "tunnels": [{"name": "web" + evil, "state": "up\x9b31m", "public": "tcp://x:1", "target": "t",
                           "error": None}]}
    link = {"url": "http://evil.example/#token=" + "a" * 64, "token": "x"}
    while True:
        conn, _ = srv.accept()
        data = conn.recv(4096)
        if data:
            with open(sys.argv[2], "a") as f:
                f.write(data.split(b"\r\n")[0].decode() + "\n")
            body = json.dumps(link if data.startswith(b"POST /api/dashboard/link") else status).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
        conn.close()
''')


SYSTEM_PYTHON = "/usr/bin/python3"


def ask(path, method, target):
    """(status, body) of one request on the control socket `path`."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(path)
    s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
               % (method, target)).encode())
    raw = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        raw += chunk
    s.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head[9:12]), body.decode()


class Status(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.echo.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.runtime = tempfile.mkdtemp(prefix="qm-rt-")
        self.env = service_env(self.service, self.home, XDG_RUNTIME_DIR=self.runtime)
        self.service.fault(gateway_mode="", refuse_config="")
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def sock_dir(self):
        return os.path.join(self.runtime, "quillmoth")

    def socket_of(self, p):
        return os.path.join(self.sock_dir(), "%d.sock" % p.proc.pid)

    def status(self, *flags, code=0):
        r = subprocess.run([BIN, "status", *flags], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, code, r.stderr.decode())
        return r.stdout.decode()

    def status_json(self, p):
        code, body = ask(self.socket_of(p), "GET", "/api/status")
        self.assertEqual(code, 200, body)
        return json.loads(body)

    def tunnels(self, p):
        return {t["name"]: t for t in self.status_json(p)["tunnels"]}

    def up(self, names):
        # A file per process: `up` follows its file, so a shared one would reload the others.
        path = os.path.join(self.home, "tunnels-%s.toml" % "-".join(names))
        with open(path, "w") as f:
            for n in names:
                f.write('[[tunnel]]\nname = "%s"\ntype = "tcp"\ntargetport = %d\n\n' % (n, self.echo.port))
        p = self.spawn([BIN, "up", "--config", path], env=self.env)
        wait_for(lambda: os.path.exists(self.socket_of(p)), what="the control socket")
        wait_for(lambda: all(t["state"] == "up" for t in self.tunnels(p).values()), timeout=60,
                 what="every tunnel up")
        return p

    def test_nothing_running(self):
        self.assertEqual(self.status(), "No running quillmoth\n")

    def test_up_tunnels_connections_and_actions(self):
        p = self.up(["alpha", "beta", "gamma"])
        tunnels = self.tunnels(p)
        self.assertEqual(sorted(tunnels), ["alpha", "beta", "gamma"])
        mode = os.stat(self.socket_of(p)).st_mode & 0o777
        self.assertEqual(mode, 0o600)
        self.assertEqual(os.stat(self.sock_dir()).st_mode & 0o777, 0o700)

        table = self.status()
        self.assertTrue(table.startswith("NAME"), table)
        for name, t in tunnels.items():
            self.assertRegex(t["public"], r"^tcp://[^:]+:\d+$")
            row = [l for l in table.splitlines() if l.startswith(name + " ")]
            self.assertEqual(len(row), 1, table)
            self.assertIn(" up ", row[0])
            self.assertIn("%s -> 127.0.0.1:%d" % (t["public"], self.echo.port), row[0])

        # A public connection, a known transfer each way, then its row and its counts.
        port = int(tunnels["alpha"]["public"].rsplit(":", 1)[1])
        c = socket.create_connection(("127.0.0.1", port), timeout=20)
        c.sendall(b"x" * 1000)
        got = b""
        while len(got) < 1000:
            got += c.recv(65536)

        def row():
            listed = json.loads(self.status("--json", "--connections"))[0]["connections"]
            return listed[0] if listed and listed[0]["bytes_to_public"] == 1000 else None
        wait_for(row, what="the connection's counts")
        conn = row()
        self.assertEqual((conn["tunnel"], conn["bytes_to_target"]), ("alpha", 1000))
        self.assertIn(conn["id"], self.status("--connections"))
        self.assertEqual(self.tunnels(p)["alpha"]["connections_open"], 1)

        # Closed through the API: the public client sees the end, the row goes.
        code, _ = ask(self.socket_of(p), "POST", "/api/connections/%s/close" % conn["id"])
        self.assertEqual(code, 204)
        c.settimeout(20)
        self.assertEqual(c.recv(100), b"")
        c.close()
        wait_for(lambda: json.loads(self.status("--json", "--connections"))[0]["connections"] == [],
                 what="the row gone")
        self.assertEqual(ask(self.socket_of(p), "POST", "/api/connections/%s/close" % conn["id"])[0], 404)

        # A forced drop: retrying with its back-off (30 s at least); the retry action
        # brings one tunnel back long before the wait ends.
        self.service.control("/drop", {"what": "all"})
        wait_for(lambda: self.tunnels(p)["beta"]["state"] == "retrying", timeout=30, what="beta retrying")
        beta = self.tunnels(p)["beta"]
        self.assertGreater(beta["retry_in"], 20)
        self.assertRegex(self.status(), r"(?m)^beta +retrying \(\d+s\)")
        # Why the session that was up ended, and since when.
        self.assertEqual(beta["reconnect_reason"], "disconnected")
        self.assertRegex(self.status(), r"(?m)^beta: reconnecting since \d\d:\d\d:\d\d: disconnected$")
        self.assertEqual(ask(self.socket_of(p), "POST", "/api/tunnels/beta/retry")[0], 204)
        started = time.monotonic()
        wait_for(lambda: self.tunnels(p)["beta"]["state"] == "up", timeout=20, what="beta up again")
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(self.tunnels(p)["alpha"]["state"], "retrying")
        self.assertEqual(self.tunnels(p)["beta"]["reconnects"], 1)
        self.assertIsNone(self.tunnels(p)["beta"]["reconnecting_since"])
        self.assertEqual(ask(self.socket_of(p), "POST", "/api/tunnels/beta/retry")[0], 409)

        # Ended in order: the socket goes with the process.
        p.signal(2)
        self.assertEqual(p.wait(), 0)
        self.assertFalse(os.path.exists(self.socket_of(p)))

    def test_two_processes_and_a_stale_socket(self):
        a = self.up(["one"])
        b = self.up(["two"])
        # A socket file left by a process that was killed: nobody listens on it.
        victim = self.spawn([BIN, "up", "--config", os.path.join(self.home, "tunnels-two.toml")], env=self.env)
        stale = self.socket_of(victim)
        wait_for(lambda: os.path.exists(stale), what="the third socket")
        victim.proc.kill()
        victim.proc.wait()
        self.assertTrue(os.path.exists(stale))

        table = self.status()
        self.assertRegex(table, r"(?m)^one +up ")
        self.assertRegex(table, r"(?m)^two +up ")
        self.assertFalse(os.path.exists(stale))
        listed = json.loads(self.status("--json"))
        self.assertEqual(sorted(x["status"]["process"]["pid"] for x in listed), sorted([a.proc.pid, b.proc.pid]))

    def test_a_hung_process_hides_nothing_of_the_others(self):
        a = self.up(["one"])
        b = self.up(["two"])
        b.signal(signal.SIGSTOP)
        self.addCleanup(b.signal, signal.SIGCONT)
        started = time.monotonic()
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertLess(time.monotonic() - started, 30)
        self.assertRegex(r.stdout.decode(), r"(?m)^one +up ")
        self.assertNotRegex(r.stdout.decode(), r"(?m)^two ")
        self.assertIn("%s: did not answer within 5 s" % self.socket_of(b), r.stderr.decode())
        self.assertNotIn(self.socket_of(a), r.stderr.decode())

    def fake_socket(self, user=None):
        """FAKE_SERVER on <dir>/1.sock; the file of requests it received."""
        os.makedirs(self.sock_dir(), mode=0o700, exist_ok=True)
        path = os.path.join(self.sock_dir(), "1.sock")
        fd, record = tempfile.mkstemp(prefix="qm-fake-requests-")
        os.close(fd)
        os.chmod(record, 0o666)  # written by the fake server, whoever it runs as
        self.addCleanup(os.remove, record)
        srv = socket.socket(socket.AF_UNIX)
        srv.bind(path)
        # Another user may not reach this interpreter (under /root, say): the system's.
        python = sys.executable if user is None else SYSTEM_PYTHON
        proc = subprocess.Popen([python, "-c", FAKE_SERVER, str(srv.fileno()), record], pass_fds=[srv.fileno()],
                                user=user, cwd="/")
        srv.close()
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)

        def listening():
            with socket.socket(socket.AF_UNIX) as probe:
                return probe.connect_ex(path) == 0
        # Listening once a connection is accepted (the status command's own probe).
        wait_for(listening, what="the fake socket")
        return record

    def test_a_fake_socket_cannot_steer_the_terminal_or_the_browser(self):
        record = self.fake_socket()
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"\x1b", r.stdout + r.stderr)
        self.assertNotIn(b"\x9b", r.stdout + r.stderr)
        self.assertIn("web\\x1b]0;pwned\\x07\\x1b[2J", out)
        self.assertIn("up\\xc2\\x9b31m", out)

        tools = tempfile.mkdtemp(prefix="qm-open-")
        self.addCleanup(shutil.rmtree, tools, True)
        opened = os.path.join(tools, "opened")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\necho "$@" > %s\n' % opened)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = dict(self.env, PATH=tools + os.pathsep + self.env.get("PATH", os.defpath))
        r = subprocess.run([BIN, "status", "--open"], env=env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not on this machine's loopback: not opened", r.stderr.decode())
        self.assertFalse(os.path.exists(opened))
        self.assertEqual(os.listdir(self.sock_dir()), ["1.sock"])  # no hand-over file either

        # A folder that others may write in: none of its sockets is asked.
        with open(record, "w"):
            pass
        os.chmod(self.sock_dir(), 0o777)
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("others may write in it", r.stderr.decode())
        with open(record) as f:
            self.assertEqual(f.read(), "")

    @unittest.skipIf(os.geteuid() != 0 or not os.path.exists(SYSTEM_PYTHON),
                     "needs root and %s to serve a socket as another user" % SYSTEM_PYTHON)
    def test_a_socket_served_by_another_user_is_not_asked(self):
        # The file is ours (bound here), the listening process is not.
        record = self.fake_socket(user=65534)
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("served by uid 65534, not by you", r.stderr.decode())
        with open(record) as f:
            self.assertEqual(f.read(), "")

    def test_bad_answer_is_an_error(self):
        os.makedirs(self.sock_dir(), mode=0o700, exist_ok=True)
        path = os.path.join(self.sock_dir(), "1.sock")
        srv = socket.socket(socket.AF_UNIX)
        srv.bind(path)
        srv.listen(4)

        import threading

        def answer():
            # The first connection only probes whether someone listens.
            while True:
                try:
                    conn, _ = srv.accept()
                except OSError:
                    return
                if conn.recv(4096):
                    conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                conn.close()
        threading.Thread(target=answer, daemon=True).start()
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=60)
        srv.close()
        self.assertEqual(r.returncode, 1)
        self.assertIn("status 500", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
