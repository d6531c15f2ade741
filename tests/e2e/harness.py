"""Shared pieces of the end-to-end tests: the local service, processes whose log
lines can be awaited, small TCP/HTTP servers on loopback, free ports."""
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

BUILD_DIR = os.environ.get("QUILLMOTH_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.environ.get("QUILLMOTH_BIN", os.path.join(BUILD_DIR, "src", "quillmoth"))
DRIVER = os.environ.get("QUILLMOTH_DRIVER", os.path.join(BUILD_DIR, "tests", "e2e", "qm_tunnel_driver"))
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The identity provider's app client id built into quillmoth (CMake QUILLMOTH_IDP_CLIENT_ID).
CLIENT_ID = os.environ.get("QUILLMOTH_IDP_CLIENT_ID", "5q1mothc1ient0d3m0app1d")


# Ports handed to programs that bind them themselves (dnsmasq, sshd, proxies, the local
# service's public ports, the client's listeners). A port from bind(0) would be in the
# kernel's ephemeral range, where any connect() of a parallel test can take it between
# our check and the program's bind; these come from outside that range, are free for
# TCP and UDP alike, and are reserved for the life of this process by an flock'd file
# that every test process (Python and C++, tests/interop/support.hpp) honours.
PORT_LOCK_DIR = "/tmp/quillmoth-test-ports"
_reserved_ports = {}  # port -> descriptor of its locked file


def _ports_outside_ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    ranges = [r for r in ((10000, low - 1), (high + 1, 65535)) if r[1] - r[0] >= 1000]
    # A kernel that lends out nearly every port: the lock and the checks still hold.
    return ranges or [(10000, 65535)]


def _port_is_free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def _lock_port(port):
    """The port's lock file, locked by us; None when another test process holds it."""
    path = os.path.join(PORT_LOCK_DIR, "%d.lock" % port)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except PermissionError:  # another user's file: a read-only descriptor locks as well
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


def free_port(kind=None):
    """A loopback port free for TCP and UDP, outside the ephemeral range, reserved for
    this process (`kind` is accepted for old callers; both kinds are always free)."""
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    try:
        os.chmod(PORT_LOCK_DIR, 0o1777)
    except PermissionError:
        pass
    rng = random.SystemRandom()
    ports = [range(low, high + 1) for low, high in _ports_outside_ephemeral_range()]
    for _ in range(2000):
        i = rng.randrange(sum(len(r) for r in ports))
        for r in ports:
            if i < len(r):
                port = r[i]
                break
            i -= len(r)
        if port in _reserved_ports:
            continue
        fd = _lock_port(port)
        if fd is None:
            continue
        if _port_is_free(port):
            _reserved_ports[port] = fd
            return port
        os.close(fd)
    raise AssertionError("no free port outside the ephemeral range")


def hold_port(port, timeout=300):
    """Waits until this process holds the reservation of a fixed `port` (one the
    product itself uses, like the sign-up return server's): test runs of other checkouts
    on this machine take turns with it."""
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    deadline = time.monotonic() + timeout
    while port not in _reserved_ports:
        fd = _lock_port(port)
        if fd is not None:
            _reserved_ports[port] = fd
        elif time.monotonic() > deadline:
            raise AssertionError("port %d stayed reserved by another test process for %d s" % (port, timeout))
        else:
            time.sleep(0.2)


def wait_for(predicate, timeout=20, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class LoggedProcess:
    """A child process whose stderr (and optionally stdout) lines are collected."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, capture_stdout=True):
        self.args = list(args)
        self.lines = []
        self.out_lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(args, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE if capture_stdout else None,
                                     stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stderr, self.lines), daemon=True)]
        if capture_stdout:
            self._threads.append(threading.Thread(target=self._pump, args=(self.proc.stdout, self.out_lines), daemon=True))
        for t in self._threads:
            t.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lock:
                sink.append(raw.decode(errors="replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def stdout(self):
        with self._lock:
            return list(self.out_lines)

    def wait_line(self, text, timeout=30, count=1):
        """Waits until `count` log lines contain `text`; returns the last of them."""
        def found():
            hits = [l for l in self.log() if text in l]
            return hits[count - 1] if len(hits) >= count else None
        try:
            return wait_for(found, timeout, what=repr(text))
        except AssertionError:
            raise AssertionError("no log line with %r; log:\n%s" % (text, "\n".join(self.log())))

    def describe(self):
        """The command, whether it still runs, and all it wrote: for failure messages."""
        code = self.proc.poll()
        state = "running" if code is None else "exit status %d" % code
        return "--- %s (%s) ---\n%s" % (" ".join(self.args), state, "\n".join(self.log() + self.stdout()))

    def wait_ready(self, predicate, timeout=60, interval=0.1, what="readiness"):
        """Waits for `predicate` while the process runs; fails at once when it exits,
        and always with its output."""
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("exited before %s\n%s" % (what, self.describe()))
            return predicate()
        try:
            return wait_for(ready, timeout, interval, what)
        except AssertionError as e:
            if "exited before" in str(e):
                raise
            raise AssertionError("%s\n%s" % (e, self.describe())) from None

    def count(self, text):
        return sum(1 for l in self.log() if text in l)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=30):
        code = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        # A pipe still held by a grandchild keeps its reader busy; closing it then would block.
        if not any(t.is_alive() for t in self._threads):
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class LocalService:
    """The Go stand-in for the hosted service, in a state directory of its own."""

    def __init__(self, *flags):
        self.dir = tempfile.mkdtemp(prefix="qm-service-")
        binary = os.path.join(BUILD_DIR, "bin", "localservice")
        if not os.path.exists(binary):
            subprocess.run([os.path.join(SOURCE_DIR, "tests", "localservice", "build.sh"), os.path.join(self.dir, "bin")], check=True)
            binary = os.path.join(self.dir, "bin", "localservice")
        if "-client-id" not in flags:
            flags = ("-client-id", CLIENT_ID) + tuple(flags)
        self.proc = LoggedProcess([binary, "-state", self.dir, *flags], capture_stdout=False)
        path = os.path.join(self.dir, "service.json")
        wait_for(lambda: os.path.exists(path) or self.proc.proc.poll() is not None, 60, what="service.json")
        if not os.path.exists(path):
            raise AssertionError("local service failed:\n" + "\n".join(self.proc.log()))
        with open(path) as f:
            self.info = json.load(f)
        self.ca_file = self.info["ca_file"]

    def __getitem__(self, key):
        return self.info[key]

    def control(self, path, body=None):
        url = self.info["control_url"].rstrip("/") + path
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            text = r.read()
            return json.loads(text) if text else None

    def records(self):
        return self.control("/records")

    def fault(self, **switches):
        return self.control("/fault", {k.replace("_", "-"): v for k, v in switches.items()})

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def tcp_listener(host="127.0.0.1", port=0, backlog=64):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(backlog)
    return sock


def serve_accepts(sock, handle):
    """Calls handle(conn) for every connection `sock` accepts, on a daemon thread, until
    the socket is closed."""
    def loop():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            handle(conn)
    threading.Thread(target=loop, daemon=True).start()


class EchoServer:
    """A TCP echo server on loopback (or on `host`), one thread per connection."""

    def __init__(self, host="127.0.0.1"):
        self.sock = tcp_listener(host=host, backlog=1024)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        serve_accepts(self.sock, self._accept)

    def _accept(self, conn):
        self.accepted += 1
        threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


class TCPWitness:
    """A TCP listener that counts the connections it accepts (and closes them)."""

    def __init__(self, host="127.0.0.1", port=0):
        self.sock = tcp_listener(host, port)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        serve_accepts(self.sock, self._accept)

    def _accept(self, conn):
        self.accepted += 1
        conn.close()

    def close(self):
        self.sock.close()


class UDPWitness:
    """A UDP socket on loopback that counts datagrams and their senders; echoes them
    when asked."""

    def __init__(self, host="127.0.0.1", port=0, echo=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.echo = echo
        self.datagrams = 0
        self.senders = set()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            self.datagrams += 1
            self.senders.add(addr)
            if self.echo:
                self.sock.sendto(data, addr)

    def close(self):
        self.sock.close()


def exchange(port, payload, timeout=20, host="127.0.0.1"):
    """Sends `payload` to host:port, half-closes, returns everything read back."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


def echo_roundtrip(port, payload, timeout=20):
    """Sends `payload` and reads until as many bytes came back (no half-close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            data = s.recv(65536)
            if not data:
                break
            got += data
        return got


class DataHTTPServer:
    """An HTTP server on loopback: GET /data/N streams N deterministic bytes, POST or
    PUT /upload answers the SHA-256 of the body, GET /hello answers a short page."""

    BLOCK = bytes(range(256)) * 256  # 64 KiB pattern

    def __init__(self):
        import http.server
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/hello":
                    body = b"hello from the target\n"
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path.startswith("/data/"):
                    n = int(self.path.split("/")[2])
                    self.send_response(200)
                    self.send_header("Content-Length", str(n))
                    self.end_headers()
                    sent = 0
                    while sent < n:
                        chunk = outer.BLOCK[: min(len(outer.BLOCK), n - sent)]
                        self.wfile.write(chunk)
                        sent += len(chunk)
                    return
                self.send_error(404)

            def do_POST(self):
                import hashlib
                n = int(self.headers.get("Content-Length", "0"))
                h = hashlib.sha256()
                left = n
                while left > 0:
                    chunk = self.rfile.read(min(65536, left))
                    if not chunk:
                        break
                    h.update(chunk)
                    left -= len(chunk)
                body = h.hexdigest().encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_PUT = do_POST

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @classmethod
    def expected_sha256(cls, n):
        import hashlib
        h = hashlib.sha256()
        sent = 0
        while sent < n:
            chunk = cls.BLOCK[: min(len(cls.BLOCK), n - sent)]
            h.update(chunk)
            sent += len(chunk)
        return h.hexdigest()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run_tool(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)


def make_self_signed(directory, name, cn="localhost"):
    """A self-signed certificate and key (PEM files) made with openssl."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    run_tool(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn,
              "-addext", "subjectAltName=DNS:%s,IP:127.0.0.1" % cn], check=True)
    return cert, key


def spawn_s_server(case, cert, key, *extra):
    """`openssl s_server -www` started by the ProcessCase `case` on a port it picks
    itself and reports ("ACCEPT [::]:PORT", printed once it listens); (process, port)."""
    p = case.spawn(["openssl", "s_server", "-accept", "0", "-cert", cert, "-key", key, "-www", *extra])
    line = p.wait_ready(lambda: next((l for l in p.stdout() if l.startswith("ACCEPT ")), None), 60,
                        what="s_server's ACCEPT line")
    return p, int(line.rsplit(":", 1)[1])


def signed_in_token(service, user="alice", password="pw"):
    """An access token of the local service's identity provider."""
    import ssl
    body = json.dumps({"AuthFlow": "USER_PASSWORD_AUTH", "ClientId": CLIENT_ID,
                       "AuthParameters": {"USERNAME": user, "PASSWORD": password}}).encode()
    req = urllib.request.Request(service["idp_url"], data=body, method="POST", headers={
        "X-Amz-Target": "AWSCognitoIdentityProviderService.InitiateAuth",
        "Content-Type": "application/x-amz-json-1.1"})
    ctx = ssl.create_default_context(cafile=service.ca_file)
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        return json.load(r)["AuthenticationResult"]["AccessToken"]


def new_signed_in_home(service, token=None):
    """A new home folder signed in to the local service: its credentials hold an access
    token of the service's identity provider (`token`, or a fresh one)."""
    home = tempfile.mkdtemp(prefix="qm-home-")
    os.makedirs(os.path.join(home, ".quillmoth"), mode=0o700)
    with open(os.path.join(home, ".quillmoth", "credentials.json"), "w") as f:
        f.write(json.dumps({"auth_token": token or signed_in_token(service), "refresh_token": "unused"}))
    return home


def service_env(service, home, **extra):
    """The environment of a quillmoth run with `home`, against the local service."""
    return dict(os.environ, HOME=home, SSL_CERT_FILE=service.ca_file,
                QUILLMOTH_GATEWAY_URL=service["gateway_url"],
                AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER=service["idp_url"], **extra)


def gateway_call(service, token, path, body):
    import ssl
    req = urllib.request.Request(service["gateway_url"] + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    ctx = ssl.create_default_context(cafile=service.ca_file)
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        return json.load(r)


class ProcessCase(unittest.TestCase):
    """A test case whose processes, started with spawn(), are stopped after each test."""

    def setUp(self):
        self.procs = []

    def _failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        # Failed sub-tests are listed as themselves; they name their test case.
        return any(getattr(t, "test_case", t) is self for t, _ in result.failures + result.errors)

    def tearDown(self):
        if self._failed():
            # What the test's processes wrote, next to the failure (ctest shows stderr).
            for p in self.procs:
                print(p.describe(), file=sys.stderr)
        for p in self.procs:
            p.stop()

    def spawn(self, args, **kwargs):
        p = LoggedProcess(args, **kwargs)
        self.procs.append(p)
        return p


class ServiceCase(ProcessCase):
    """A local service, started with the flags service_args() gives, and an echo target:
    one of each for the whole test class."""

    @classmethod
    def service_args(cls):
        return ()

    @classmethod
    def setUpClass(cls):
        cls.service = LocalService(*cls.service_args())
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.echo.close()


def driver_args(service, auth, *extra, server=None, ca=True):
    """The tunnel driver's command line against the local service's tunnel server."""
    args = [DRIVER, "--server", server or service["tunnel_url"], "--auth", auth]
    if ca:
        args += ["--ca", service.ca_file]
    return args + list(extra)
