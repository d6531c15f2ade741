"""The x86_64 release program in an otherwise empty root: a folder holding only the
program, /etc/hosts, /etc/resolv.conf (pointing at a dnsmasq on loopback), the local
service's CA file and a home folder, entered with chroot. There a user signs in,
runs a tcp tunnel (64 MiB each way byte-exact), a tls tunnel (certificate fetched and
cached), `up` with two tunnels, `status` and the dashboard page. strace records every
file the program tries to open; /proc/PID/maps shows what it has mapped."""
import os
import random
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest
import urllib.request

from release_support import MiB, DataHTTPServer, download_sha256, harness, release_binary, upload_sha256

SIZE = 64 * MiB
PASSWORD = "pw-Secret9"
TARGET_NAME = "target.release.test"  # in the root's /etc/hosts only
# The only files the program may open: the ones the root holds (and what it writes
# under the home folder).
PLACED = ("/etc/hosts", "/etc/resolv.conf", "/ca.pem")


def transcript(*lines):
    """The run's commands and lines on the test output, for the record."""
    for line in lines:
        print("  " + line, flush=True)


class EmptyRoot(harness.ProcessCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the empty-root test enters its folder with chroot, which needs root: "
                                    "run it as root (CI does)")
        for tool in ("chroot", "strace", "dnsmasq", "dig", "curl"):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s is missing (scripts/install-deps installs it)" % tool)
        cls.binary = release_binary("x86_64")
        cls.service = harness.LocalService("-user", "alice:%s:alice@example.com" % PASSWORD)
        cls.http = DataHTTPServer()
        cls.echo = harness.EchoServer()
        cls.root = tempfile.mkdtemp(prefix="qm-empty-root-")
        os.chmod(cls.root, 0o755)
        shutil.copy(cls.binary, os.path.join(cls.root, "quillmoth"))
        shutil.copy(cls.service.ca_file, os.path.join(cls.root, "ca.pem"))
        os.makedirs(os.path.join(cls.root, "etc"))
        os.makedirs(os.path.join(cls.root, "home", "alice"), mode=0o700)
        # A loopback address of the test's own for the name server: port 53 there is free
        # whatever else this machine runs.
        cls.dns = "127.%d.%d.%d" % (random.randint(64, 250), random.randint(1, 250), random.randint(2, 250))
        with open(os.path.join(cls.root, "etc", "hosts"), "w") as f:
            f.write("127.0.0.1\t%s\n" % TARGET_NAME)
        with open(os.path.join(cls.root, "etc", "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:2 attempts:3\n" % cls.dns)
        # The service's names reach the program through DNS alone: its certificate is
        # for localhost, which the root's /etc/hosts does not list.
        cls.dnsmasq = harness.LoggedProcess([
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--log-queries",
            "--log-facility=-",
            "--listen-address=" + cls.dns, "--bind-interfaces", "--port=53", "--address=/localhost/127.0.0.1",
            "--user=root"])

        def answers():
            r = subprocess.run(["dig", "+short", "+time=1", "+tries=1", "@" + cls.dns, "localhost", "A"],
                               capture_output=True, text=True, timeout=20)
            return r.stdout.strip() == "127.0.0.1"
        cls.dnsmasq.wait_ready(answers, 60, interval=0.2, what="dnsmasq to answer")
        cls.gateway_url = cls.service["gateway_url"].replace("127.0.0.1", "localhost")
        cls.idp_url = cls.service["idp_url"].replace("127.0.0.1", "localhost")
        cls.traces = []

    @classmethod
    def tearDownClass(cls):
        cls.dnsmasq.stop()
        cls.service.stop()
        cls.http.close()
        cls.echo.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def env(self, **extra):
        # Nothing of this machine's environment: no proxy, no other path.
        return dict({"HOME": "/home/alice", "SSL_CERT_FILE": "/ca.pem", "PATH": "/",
                     "QUILLMOTH_GATEWAY_URL": self.gateway_url,
                     "AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER": self.idp_url}, **extra)

    def chrooted(self, *args):
        """strace around chroot around the program: every file system call of the
        program (and of its threads) goes to a log of its own."""
        log = os.path.join(tempfile.gettempdir(), "qm-empty-root-%d-%d.strace" % (os.getpid(), len(self.traces)))
        self.traces.append(log)
        transcript("$ chroot ROOT /quillmoth " + " ".join(args))
        # The tools by their paths: the program's environment has no PATH of this machine.
        return [shutil.which("strace"), "-f", "-qq", "-o", log, "-e", "trace=%file", shutil.which("chroot"),
                self.root, "/quillmoth", *args]

    def files_tried(self, log):
        """(path, opened) for each path the program named in a file system call."""
        with open(log) as f:
            lines = f.read().splitlines()
        start = next(i for i, l in enumerate(lines) if 'execve("/quillmoth"' in l)
        tried = []
        for line in lines[start + 1:]:
            m = re.search(r'^\d+\s+(\w+)\((?:AT_FDCWD, |\d+, )?"([^"]*)".*= (-?\d+)', line)
            if m and m.group(2):  # "" with AT_EMPTY_PATH: a descriptor the program holds
                tried.append((m.group(2), int(m.group(3)) >= 0))
        return tried

    def check_files(self, log):
        tried = self.files_tried(log)
        for path, opened in tried:
            self.assertNotRegex(path, r"\.so(\.\d|$)|/ld\.so\.|libnss_", "the program looked for a shared object")
            if opened:
                self.assertTrue(path in PLACED or path.startswith("/home/alice") or path in ("/", "/quillmoth"),
                                "the program opened %s, which the root was not given" % path)
        missing = sorted({p for p, ok in tried if not ok and not p.startswith("/home/alice")})
        transcript("  (files: %d calls; absent and read nowhere else: %s)" % (len(tried), ", ".join(missing) or "none"))

    def terminal_sign_in(self):
        master, slave = os.openpty()
        proc = subprocess.Popen(self.chrooted("login"), env=self.env(), stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        out = b""

        def read_some():
            nonlocal out
            try:
                out += os.read(master, 65536)
            except OSError:
                pass
            return False

        def read_until(text, count=1, timeout=60):
            nonlocal out
            deadline = time.monotonic() + timeout
            while out.count(text) < count:
                self.assertLess(time.monotonic(), deadline, "no %r in %r" % (text, out))
                if select.select([master], [], [], 0.2)[0]:
                    out += os.read(master, 65536)
        try:
            # With no stored tokens every command signs in first, `login` then once more.
            for n in (1, 2):
                read_until(b"Enter username: ", n)
                os.write(master, b"alice\n")
                read_until(b"Enter password: ", n)
                harness.wait_for(lambda: not termios.tcgetattr(slave)[3] & termios.ECHO, 60, 0.01, "echo off")
                os.write(master, PASSWORD.encode() + b"\n")
                harness.wait_for(lambda: proc.poll() is not None or out.count(b"Enter username: ") > n
                                 or bool(select.select([master], [], [], 0.05)[0]) and read_some(), 120, 0.05,
                                 "the sign-in to end")
                if proc.poll() is not None:
                    break
            self.assertEqual(proc.wait(120), 0, out)
            while select.select([master], [], [], 0.2)[0]:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
            os.close(slave)
        text = re.sub(r"\x1b\[[0-9;]*m", "", out.decode(errors="replace").replace("\r", ""))
        transcript(*[line for line in text.splitlines() if line.strip(" .")])  # without the banner's picture

    def public(self, p, prefix=""):
        line = p.wait_line(prefix + "client: Remote tunnel: ", timeout=120)
        transcript(line)
        # The public port serves once the session's first keep-alive has been answered.
        p.wait_line(prefix + "client: Latency: ", timeout=120)
        m = re.search(r"(tcp|tls)://([^:]+):(\d+) -> ", line)
        return m.group(2), int(m.group(3))

    def stop(self, p):
        """SIGINT to the program itself (strace would pass on its own signal as well);
        strace ends with the program's status."""
        os.kill(self.program_pid(p.proc), signal.SIGINT)
        self.assertEqual(p.wait(60), 0)

    def program_pid(self, strace_proc):
        """The program's process id: strace's child (chroot replaced itself with it)."""
        def child():
            with open("/proc/%d/task/%d/children" % (strace_proc.pid, strace_proc.pid)) as f:
                return f.read().split()
        harness.wait_for(child, 30, what="the traced program")
        return int(child()[0])

    def test_a_users_session_in_an_empty_root(self):
        # Sign in: the identity provider at localhost, a name only the DNS server knows.
        self.terminal_sign_in()
        self.assertTrue(os.path.exists(os.path.join(self.root, "home/alice/.quillmoth/credentials.json")))
        self.assertIn("query[A] localhost", "\n".join(self.dnsmasq.log()))

        # tcp: 64 MiB each way through a target named in /etc/hosts.
        p = self.spawn(self.chrooted("tcp", "--target", TARGET_NAME, "--targetport", str(self.http.port)),
                       env=self.env())
        _, port = self.public(p)
        want = DataHTTPServer.expected_sha256(SIZE)
        self.assertEqual(download_sha256(port, SIZE), (SIZE, want))
        self.assertEqual(upload_sha256(port, SIZE), want)
        transcript("  64 MiB down and 64 MiB up through port %d: SHA-256 %s both ways" % (port, want))
        self.stop(p)

        # tls: the tunnel's certificate is fetched, then cached in the home folder.
        p = self.spawn(self.chrooted("tls", "--targetport", str(self.http.port)), env=self.env())
        host, port = self.public(p)
        p.wait_line("Fetching certificate for: " + host)
        r = harness.run_tool(["curl", "-sS", "--max-time", "30", "--cacert", self.service.ca_file,
                              "--resolve", "%s:%d:127.0.0.1" % (host, port), "https://%s:%d/hello" % (host, port)])
        self.assertEqual(r.stdout, b"hello from the target\n", r.stderr)
        label = host.split(".")[0]
        for ext in ("crt", "key"):
            self.assertTrue(os.path.exists(os.path.join(self.root, "home/alice/.quillmoth", label + "." + ext)))
        transcript("  https://%s:%d/hello answered through the tunnel; %s.crt and %s.key cached" % (host, port, label, label))
        self.stop(p)

        # up with two tunnels, status over the control socket, the dashboard page.
        with open(os.path.join(self.root, "home/alice/tunnels.toml"), "w") as f:
            f.write('[[tunnel]]\nname = "alpha"\ntype = "tcp"\ntarget = "%s"\ntargetport = %d\n\n'
                    '[[tunnel]]\nname = "beta"\ntype = "tcp"\ntargetport = %d\n' % (TARGET_NAME, self.http.port,
                                                                                 self.echo.port))
        admin = harness.free_port()
        env = self.env(XDG_RUNTIME_DIR="/home/alice/run", QUILLMOTH_ADMIN_ADDR="127.0.0.1:%d" % admin)
        os.makedirs(os.path.join(self.root, "home/alice/run"), mode=0o700)
        p = self.spawn(self.chrooted("up", "--config", "/home/alice/tunnels.toml"), env=env)
        _, alpha = self.public(p, "alpha: ")
        _, beta = self.public(p, "beta: ")
        self.assertEqual(download_sha256(alpha, MiB), (MiB, DataHTTPServer.expected_sha256(MiB)))
        self.assertEqual(harness.echo_roundtrip(beta, b"through beta"), b"through beta")
        transcript(p.wait_line("Dashboard: http://127.0.0.1:%d/" % admin))

        with open("/proc/%d/maps" % self.program_pid(p.proc)) as f:
            maps = f.read()
        shared = sorted({l.split()[-1] for l in maps.splitlines() if re.search(r"\.so(\.|\s|$)", l)})
        self.assertEqual(shared, [], "shared objects mapped")
        transcript("  /proc/PID/maps of up: %d mappings, no shared object" % len(maps.splitlines()))

        r = subprocess.run(self.chrooted("status"), env=env, capture_output=True, timeout=60)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, r.stderr)
        transcript(*out.splitlines())
        self.assertIn("alpha", out)
        self.assertIn("beta", out)
        m = re.search(r"(http://127\.0\.0\.1:%d/)#token=([0-9a-f]{64})" % admin, out)
        self.assertIsNotNone(m, out)
        # The page, then the link's one-time token traded for a session as the page does.
        with urllib.request.urlopen(m.group(1), timeout=20) as page:
            html = page.read().decode()
        self.assertEqual(page.status, 200)
        self.assertIn("<html", html.lower())
        own = "127.0.0.1:%d" % admin
        trade = urllib.request.Request(m.group(1) + "session", method="POST", data=b"", headers={
            "Origin": "http://" + own, "Authorization": "Bearer " + m.group(2)})
        with urllib.request.urlopen(trade, timeout=20) as answer:
            self.assertEqual(answer.status, 200)
        transcript("  GET %s: 200, %d bytes of page; the link's token opened a session" % (m.group(1), len(html)))
        self.stop(p)

        for log in self.traces:
            self.check_files(log)
            os.remove(log)


if __name__ == "__main__":
    unittest.main()
