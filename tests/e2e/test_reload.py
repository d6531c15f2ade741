"""`quillmoth up` follows its file: a changed file is applied in place, tunnel by
tunnel, against the local service; a file with a mistake changes nothing."""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from fault_support import catches
from harness import (BIN, DataHTTPServer, EchoServer, LocalService, ProcessCase, echo_roundtrip, free_port,
                     new_signed_in_home, service_env, wait_for)
from test_supervision import NotifySocket, http_get, metrics_port
from test_up import NamedHTTPServer

LOG_TIME = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def tunnel(name, port, extra=""):
    return '[[tunnel]]\nname = "%s"\ntype = "tcp"\ntargetport = %d\n%s\n' % (name, port, extra)


class ReloadBase(ProcessCase):
    @classmethod
    def setUpClass(cls):
        cls.service = LocalService("-user", "alice:pw:alice@example.com")
        cls.targets = {name: NamedHTTPServer(name) for name in ("beta", "gamma", "delta")}

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        for t in cls.targets.values():
            t.close()

    def setUp(self):
        self.home = new_signed_in_home(self.service)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = service_env(self.service, self.home)
        self.path = os.path.join(self.home, "tunnels.toml")
        self.service.control("/records/clear", {})
        super().setUp()

    def write(self, text):
        with open(self.path, "w") as f:
            f.write(text)

    def rename_over(self, text):
        """As editors save: a temporary file in the same folder, renamed over the file."""
        tmp = os.path.join(self.home, ".tunnels.toml.swp")
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.path)

    def up(self, text, env=None):
        self.write(text)
        p = self.spawn([BIN, "up", "--config", self.path], env=env or self.env)
        wait_for(lambda: catches(p.proc.pid, signal.SIGUSR1), what="the SIGUSR1 handler")
        return p

    @staticmethod
    def public_port(p, name, count=1):
        """The tunnel's public port, once its connection serves."""
        p.wait_line(name + ": client: Latency: ", count=count)
        line = p.wait_line(name + ": client: Remote tunnel: tcp://", count=count)
        return int(re.search(r"tcp://[^:]+:(\d+) -> ", line).group(1))

    @staticmethod
    def get(port, path="/"):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.split(b"\r\n\r\n", 1)[1].decode() if b"\r\n\r\n" in data else ""

    def configure_bodies(self):
        return [r["body"] for r in self.service.records()["gateway"] if r["path"].endswith("QuillMothConfigureTunnel")]

    @staticmethod
    def refuses(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return False
        except ConnectionRefusedError:
            return True


class Transfer(threading.Thread):
    """GET /data/N through a public port, read in two halves: the first megabyte, then,
    once `go_on` is set, the rest; the SHA-256 of the body."""

    def __init__(self, port, n):
        super().__init__(daemon=True)
        self.port, self.n = port, n
        self.started, self.go_on = threading.Event(), threading.Event()
        self.digest, self.size, self.error = None, 0, None

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
                s.sendall(b"GET /data/%d HTTP/1.0\r\n\r\n" % self.n)
                head = b""
                while b"\r\n\r\n" not in head:
                    head += s.recv(4096)
                body = head.split(b"\r\n\r\n", 1)[1]
                h = hashlib.sha256(body)
                self.size = len(body)
                while chunk := s.recv(1 << 20):
                    h.update(chunk)
                    self.size += len(chunk)
                    if self.size >= 1 << 20 and not self.started.is_set():
                        self.started.set()
                        self.go_on.wait(120)
                self.digest = h.hexdigest()
        except OSError as e:
            self.error = e
        self.started.set()


class Reload(ReloadBase):
    def test_renamed_file_changes_only_its_changed_tunnels_while_a_transfer_runs(self):
        data = DataHTTPServer()
        self.addCleanup(data.close)
        t = self.targets
        p = self.up(tunnel("alpha", data.port) + tunnel("beta", t["beta"].port) +
                    tunnel("gamma", t["gamma"].port, 'allowlist = "127.0.0.0/8"'))
        alpha, beta, gamma = (self.public_port(p, n) for n in ("alpha", "beta", "gamma"))
        self.assertEqual(self.get(beta), "I am beta\n")
        before = {s["id"] for s in self.service.records()["sessions"]}
        self.assertEqual(len(before), 3)

        size = 200 * 1000 * 1000
        transfer = Transfer(alpha, size)
        transfer.start()
        self.assertTrue(transfer.started.wait(60), "the transfer did not start")
        self.rename_over(tunnel("alpha", data.port) + tunnel("gamma", t["gamma"].port, 'allowlist = "127.0.0.1/32"') +
                         tunnel("delta", t["delta"].port))
        p.wait_line("Reloaded tunnels.toml: added delta; removed beta; changed gamma; kept alpha")
        for name in ("beta", "gamma"):
            p.wait_line(name + ": client: Cancelled")
        delta = self.public_port(p, "delta")
        gamma2 = self.public_port(p, "gamma", count=2)
        self.assertEqual(self.get(delta), "I am delta\n")
        self.assertEqual(self.get(gamma2), "I am gamma\n")
        wait_for(lambda: self.refuses(beta), what="beta's public port to refuse")
        transfer.go_on.set()
        transfer.join(300)
        self.assertIsNone(transfer.error)
        self.assertEqual((transfer.size, transfer.digest), (size, DataHTTPServer.expected_sha256(size)))

        # alpha kept its session; beta and the old gamma ended, the new gamma and delta
        # are the only new sessions. gamma's new configuration has the new allow-list.
        sessions = self.service.records()["sessions"]
        self.assertEqual(sorted(s["id"] in before for s in sessions), [False, False, True, True, True])
        wait_for(lambda: len([s for s in self.service.records()["sessions"] if s["id"] in before and not s.get("end")])
                 == 1, what="the sessions of beta and the old gamma to end")
        bodies = self.configure_bodies()
        self.assertEqual(len(bodies), 5)
        self.assertEqual(sorted(json.loads(b)["allowList"] for b in bodies[3:]), ["", "127.0.0.1/32"])
        self.assertEqual((p.count("alpha: client: Latency"), p.count("alpha: client: Cancelled")), (1, 0))
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_file_with_a_mistake_changes_nothing_until_corrected(self):
        t = self.targets
        good = tunnel("beta", t["beta"].port) + tunnel("gamma", t["gamma"].port)
        p = self.up(good)
        beta, gamma = self.public_port(p, "beta"), self.public_port(p, "gamma")
        mistakes = [
            (good + 'targtport = 1\n', [self.path + ':11:1: tunnel "gamma": unknown key "targtport"']),
            ('# emptied\n', [self.path + ': no tunnels: add a [[tunnel]] table']),
            (None, [self.path + ': no such file or directory']),
        ]
        for n, (text, lines) in enumerate(mistakes, 1):
            with self.subTest(lines=lines):
                if text is None:
                    os.remove(self.path)
                else:
                    self.write(text)
                last = p.wait_line("Reload of tunnels.toml failed: every tunnel goes on as it was", count=n)
                log = [LOG_TIME.sub("", l) for l in p.log()]
                at = [i for i, l in enumerate(log) if l == LOG_TIME.sub("", last)][n - 1]
                self.assertEqual(log[at - len(lines):at], lines)
                self.assertEqual(self.get(beta), "I am beta\n")
                self.assertEqual(self.get(gamma), "I am gamma\n")
        self.assertEqual(p.count("Reloaded "), 0)

        # The live view's address is read at start only: a change is told, not applied.
        self.rename_over('admin = ":4040"\n' + tunnel("beta", t["delta"].port) + tunnel("gamma", t["gamma"].port))
        p.wait_line("Reloaded tunnels.toml: changed beta; kept gamma")
        p.wait_line('The live view\'s address (admin) changed from "" to "127.0.0.1:4040": it applies at the next start')
        self.assertEqual(self.get(self.public_port(p, "beta", count=2)), "I am delta\n")
        self.assertEqual(self.get(gamma), "I am gamma\n")
        self.assertEqual(len(self.configure_bodies()), 3)

    def test_burst_of_writes_is_one_reload_and_sigusr1_without_change_touches_nothing(self):
        notify = NotifySocket()
        self.addCleanup(notify.close)
        t = self.targets
        p = self.up(tunnel("beta", t["beta"].port) + tunnel("gamma", t["gamma"].port),
                    env=dict(self.env, NOTIFY_SOCKET=notify.path))
        self.public_port(p, "beta")
        gamma = self.public_port(p, "gamma")
        notify.wait("READY", "1")

        # Ten writes within 100 ms: one reload, of the last content (beta to delta's target).
        ports = [t["gamma"].port] * 9 + [t["delta"].port]
        for port in ports:
            self.write(tunnel("beta", port) + tunnel("gamma", t["gamma"].port))
            time.sleep(0.01)
        p.wait_line("Reloaded tunnels.toml: changed beta; kept gamma")
        beta = self.public_port(p, "beta", count=2)
        self.assertEqual(self.get(beta), "I am delta\n")
        # RELOADING=1 first, READY=1 once the changed tunnel is up again.
        ready = notify.wait("READY", "1", count=2)
        keys = [k for m in notify.all() for k in ("RELOADING", "READY") if k in m]
        self.assertEqual(keys, ["READY", "RELOADING", "READY"])
        self.assertRegex(ready["STATUS"], r"^2 of 2 tunnels up: gamma tcp://\S+, beta tcp://")

        # SIGUSR1 with the file as it is: one line, no tunnel touched.
        sessions = len(self.service.records()["sessions"])
        p.signal(signal.SIGUSR1)
        p.wait_line("Reloaded tunnels.toml: nothing changed")
        notify.wait("READY", "1", count=3)
        self.assertEqual(p.count("Reloaded "), 2)
        self.assertEqual(p.count("client: Cancelled"), 1)  # beta's old client
        self.assertEqual(len(self.service.records()["sessions"]), sessions)
        self.assertEqual(len(self.configure_bodies()), 3)
        self.assertEqual(self.get(gamma), "I am gamma\n")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)


    def test_reload_command_asks_each_up_and_says_when_a_file_is_refused(self):
        runtime = tempfile.mkdtemp(prefix="qm-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        env = dict(self.env, XDG_RUNTIME_DIR=runtime)

        def reload():
            r = subprocess.run([BIN, "reload"], env=env, capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout, r.stderr

        self.assertEqual(reload(), (1, "", "No running quillmoth up\n"))
        t = self.targets
        p = self.up(tunnel("beta", t["beta"].port), env=env)
        beta = self.public_port(p, "beta")
        who = "pid %d (%s)" % (p.proc.pid, self.path)
        self.assertEqual(reload(), (0, who + ": reloaded\n", ""))
        p.wait_line("Reloaded tunnels.toml: nothing changed")

        self.write(tunnel("beta", t["beta"].port) + "targtport = 1\n")
        p.wait_line("Reload of tunnels.toml failed: every tunnel goes on as it was")
        problem = self.path + ':6:1: tunnel "beta": unknown key "targtport"'
        self.assertEqual(reload(), (1, who + ": reload failed: " + problem + "\n", ""))
        self.assertEqual(p.count("Reload of tunnels.toml failed"), 2)
        self.assertEqual(self.get(beta), "I am beta\n")


def control_api(runtime, pid, method, path):
    """(status, JSON body) of one request on the process's control socket."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(os.path.join(runtime, "quillmoth", "%d.sock" % pid))
        s.sendall(("%s %s HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n" % (method, path)).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    return int(head.split(b" ")[1]), json.loads(body)


class ReadyWatch(threading.Thread):
    """Asks /ready every 100 ms until stopped; the slowest answer and any failure."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.slowest, self.failures, self.asked = port, 0.0, [], 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            start = time.monotonic()
            try:
                status, _ = http_get(self.port, "/ready")
                if status != 200:
                    self.failures.append(status)
            except OSError as e:
                self.failures.append(repr(e))
            self.slowest = max(self.slowest, time.monotonic() - start)
            self.asked += 1


class WithControlSocket(ReloadBase):
    def setUp(self):
        super().setUp()
        self.runtime = tempfile.mkdtemp(prefix="qm-run-")
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.env = dict(self.env, XDG_RUNTIME_DIR=self.runtime)

    def reload(self):
        r = subprocess.run([BIN, "reload"], env=self.env, capture_output=True, text=True, timeout=90)
        return r.returncode, r.stdout, r.stderr

    def replace(self, make):
        """Makes the new file with `make(tmp)` beside the file, then renames it over."""
        tmp = os.path.join(self.home, ".tunnels.toml.new")
        make(tmp)
        os.rename(tmp, self.path)


class HostileFile(WithControlSocket):
    def test_fifo_huge_file_and_endless_device_are_refused_while_everything_goes_on(self):
        data = DataHTTPServer()
        self.addCleanup(data.close)
        good = tunnel("alpha", data.port)
        p = self.up(good, env=dict(self.env, QUILLMOTH_METRICS_ADDR="127.0.0.1:0"))
        who = "pid %d (%s)" % (p.proc.pid, self.path)
        ready = ReadyWatch(metrics_port(p))
        alpha = self.public_port(p, "alpha")
        wait_for(lambda: http_get(ready.port, "/ready")[0] == 200, what="/ready")
        size = 50 * 1000 * 1000
        transfer = Transfer(alpha, size)
        transfer.start()
        self.assertTrue(transfer.started.wait(60), "the transfer did not start")
        ready.start()
        transcript = []

        def big(tmp):
            with open(tmp, "wb") as f:
                f.write(good.encode() + b"#" + b"x" * (size - len(good) - 2) + b"\n")

        cases = [
            ("a FIFO", os.mkfifo, "not a regular file (a FIFO)"),
            ("a 50 MB file", big, "larger than 1 MiB"),
            ("a link to /dev/zero", lambda tmp: os.symlink("/dev/zero", tmp), "not a regular file (a character device)"),
        ]
        for n, (what, make, reason) in enumerate(cases, 1):
            with self.subTest(what):
                self.replace(make)
                problem = "%s: %s" % (self.path, reason)
                p.wait_line(problem, count=1)
                p.wait_line("Reload of tunnels.toml failed: every tunnel goes on as it was", count=2 * n - 1)
                code, out, err = self.reload()
                self.assertEqual((code, out, err), (1, "%s: reload failed: %s\n" % (who, problem), ""))
                p.wait_line(problem, count=2)  # the command's reload, logged as the file watcher's was
                transcript.append("%s replaces tunnels.toml -> up logs %r; quillmoth reload exits %d: %s"
                                  % (what, problem, code, out.strip()))
        self.rename_over(good)
        p.wait_line("Reloaded tunnels.toml: nothing changed")
        transfer.go_on.set()
        transfer.join(120)
        ready.done.set()
        ready.join(10)
        self.assertIsNone(transfer.error)
        self.assertEqual((transfer.size, transfer.digest), (size, DataHTTPServer.expected_sha256(size)))
        self.assertEqual(ready.failures, [])
        self.assertLess(ready.slowest, 1.0)
        transcript.append("transfer of %d bytes completed, SHA-256 as sent; /ready asked %d times, all 200, "
                          "slowest %.3f s" % (transfer.size, ready.asked, ready.slowest))
        if os.environ.get("QUILLMOTH_TRANSCRIPT"):
            with open(os.environ["QUILLMOTH_TRANSCRIPT"], "w") as f:
                f.write("\n".join(transcript + ["", "up's log:"] + p.log()) + "\n")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)


class ReplaceWhenUp(WithControlSocket):
    def test_changed_tunnel_replaces_the_old_one_only_once_it_is_up(self):
        t = self.targets
        p = self.up(tunnel("beta", t["beta"].port))
        self.public_port(p, "beta")

        # A change that works: the new client is up before the old one is cancelled.
        self.rename_over(tunnel("beta", t["delta"].port))
        p.wait_line("Reloaded tunnels.toml: changed beta")
        beta = self.public_port(p, "beta", count=2)
        p.wait_line("beta: client: Cancelled")
        log = p.log()
        up_again = [i for i, l in enumerate(log) if "beta: client: Latency" in l][1]
        cancelled = [i for i, l in enumerate(log) if "beta: client: Cancelled" in l][0]
        self.assertLess(up_again, cancelled)
        self.assertEqual(self.get(beta), "I am delta\n")

        # A change that cannot connect (its proxy refuses): the old one goes on serving.
        closed = free_port()
        self.rename_over(tunnel("beta", t["gamma"].port, 'proxy = "http://127.0.0.1:%d"' % closed))
        line = p.wait_line("Reloaded tunnels.toml in part: failed beta (")
        self.assertTrue(line.endswith("; the old one goes on)"), line)
        self.assertEqual(self.get(beta), "I am delta\n")
        self.assertEqual(p.count("beta: client: Latency"), 2)

        code, out, err = self.reload()
        self.assertEqual((code, err), (1, ""))
        self.assertRegex(out, r"^pid %d \(%s\): reloaded in part: failed beta \(.+; the old one goes on\)\n$"
                         % (p.proc.pid, re.escape(self.path)))
        status, body = control_api(self.runtime, p.proc.pid, "GET", "/api/status")
        reload = body["process"]["reload"]
        self.assertEqual((status, reload["state"]), (200, "partial"))
        self.assertEqual([(x["name"], x["change"], x["outcome"]) for x in reload["tunnels"]],
                         [("beta", "changed", "failed")])
        self.assertTrue(reload["error"].startswith("beta: "), reload)
        self.assertEqual([x["name"] for x in body["tunnels"]], ["beta"])
        self.assertEqual(body["tunnels"][0]["state"], "up")
        self.assertEqual(self.get(beta), "I am delta\n")
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(), 0)

    def test_reload_command_tells_a_process_that_does_not_answer(self):
        t = self.targets
        healthy = self.up(tunnel("beta", t["beta"].port))
        self.public_port(healthy, "beta")
        other = os.path.join(self.home, "other.toml")
        with open(other, "w") as f:
            f.write(tunnel("gamma", t["gamma"].port))
        stopped = self.spawn([BIN, "up", "--config", other], env=self.env)
        self.public_port(stopped, "gamma")
        stopped.signal(signal.SIGSTOP)
        self.addCleanup(stopped.signal, signal.SIGCONT)
        code, out, err = self.reload()
        self.assertEqual(code, 1)
        self.assertEqual(out, "pid %d (%s): reloaded\n" % (healthy.proc.pid, self.path))
        self.assertRegex(err, r"^quillmoth reload: %s: did not answer: " %
                         re.escape(os.path.join(self.runtime, "quillmoth", "%d.sock" % stopped.proc.pid)))
        stopped.signal(signal.SIGCONT)
        for p in (healthy, stopped):
            p.signal(signal.SIGINT)
            self.assertEqual(p.wait(), 0)


class NoConnectionLimit(ReloadBase):
    def test_tunnel_without_the_key_serves_more_than_100_connections(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        p = self.up(tunnel("echo", echo.port))
        port = self.public_port(p, "echo")
        for i in range(120):
            payload = b"connection %d" % i
            self.assertEqual(echo_roundtrip(port, payload), payload)
        self.assertEqual(json.loads(self.configure_bodies()[0])["maxConnections"], 0)
        self.assertEqual(p.count("Max connections reached"), 0)
        self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    unittest.main()
