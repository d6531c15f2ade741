"""Pieces of the fault tests: the client's resource figures, transfers that check every
byte they complete, reconnect cycles (drop + SIGHUP) and small TCP targets."""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import harness
from harness import DataHTTPServer, serve_accepts, wait_for

STATS_LINE = re.compile(r"recieved SIGUSR2, ([\w ]+): (\d+), ([\w ]+): (.+)$")


def note(text):
    """A figure for the test output (stderr, so it shows next to the test names)."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def build_setting(name):
    path = os.path.join(harness.BUILD_DIR, "generated", "build_settings.hpp")
    with open(path) as f:
        return re.search(name + r' = "([^"]*)"', f.read()).group(1)


# --- the program's account steps against the local identity provider ----------------

class AccountCase(unittest.TestCase):
    """A local service whose identity provider knows alice (the password that
    write_expired_credentials signs in with), and a fresh HOME for each test."""

    @classmethod
    def setUpClass(cls):
        cls.service = harness.LocalService("-client-id", build_setting("kIdpClientId"),
                                           "-user", "alice:pw-Secret9:alice@example.com")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-home-")
        self.addCleanup(shutil.rmtree, self.home, True)


def write_expired_credentials(service, path, refresh=None):
    """Signs alice in at the service with an already expired access token and writes a
    credentials file with it (and `refresh`, or the real refresh token) to `path`;
    returns the file's bytes. The program refreshes such a token at start."""
    service.control("/token-lifetime", {"lifetime": "-1h"})
    try:
        body = json.dumps({"AuthFlow": "USER_PASSWORD_AUTH", "ClientId": build_setting("kIdpClientId"),
                           "AuthParameters": {"USERNAME": "alice", "PASSWORD": "pw-Secret9"}}).encode()
        req = urllib.request.Request(service["idp_url"], data=body, method="POST", headers={
            "X-Amz-Target": "AWSCognitoIdentityProviderService.InitiateAuth",
            "Content-Type": "application/x-amz-json-1.1"})
        ctx = ssl.create_default_context(cafile=service.ca_file)
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            result = json.load(r)["AuthenticationResult"]
    finally:
        service.control("/token-lifetime", {"lifetime": "1h"})
    data = json.dumps({"auth_token": result["AccessToken"], "refresh_token": refresh or result["RefreshToken"]},
                      separators=(",", ":")).encode()
    os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)
    return data


def run_account_step(service, home, idp_url=None):
    """Runs `quillmoth -v` (the account steps, then the version) with HOME at `home`."""
    env = dict(os.environ, HOME=home, QUILLMOTH_GATEWAY_URL=service["gateway_url"],
               AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER=idp_url or service["idp_url"],
               SSL_CERT_FILE=service.ca_file)
    env.pop("AWS_ENDPOINT_URL", None)
    return subprocess.run([harness.BIN, "-v"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def sanitized_build():
    """Whether the build under test runs with a sanitizer (whose shadow memory and
    quarantine of freed blocks make the client's RSS say nothing about leaks)."""
    try:
        with open(os.path.join(harness.BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return bool(re.search(r"^QUILLMOTH_(SANITIZE|TSAN):BOOL=ON$", cache, re.M))


# --- the client process as the kernel and its own SIGUSR2 report see it ------------

def _status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    raise AssertionError("no %s in /proc/%d/status" % (key, pid))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    return int(_status(pid, "VmRSS"))


def catches(pid, signum):
    """Whether the process has a handler installed for signum."""
    return bool(int(_status(pid, "SigCgt"), 16) >> (signum - 1) & 1)


def task_report(proc, timeout=20):
    """Asks the client for its live tasks with SIGUSR2; returns (tasks, heap text)."""
    pid = proc.proc.pid
    # The handler is installed a moment after the start; until then SIGUSR2 is ignored.
    wait_for(lambda: catches(pid, signal.SIGUSR2), timeout, what="the SIGUSR2 handler")
    seen = proc.count("recieved SIGUSR2")
    proc.signal(signal.SIGUSR2)
    line = proc.wait_line("recieved SIGUSR2", timeout=timeout, count=seen + 1)
    m = STATS_LINE.search(line)
    if not m:
        raise AssertionError("SIGUSR2 report of an unexpected shape: %r" % line)
    return int(m.group(2)), m.group(4)


class Figures:
    """Descriptors, resident memory and live tasks of the client at one moment."""

    def __init__(self, proc):
        pid = proc.proc.pid
        self.tasks, self.heap = task_report(proc)
        self.fds = fd_count(pid)
        self.rss = rss_kib(pid)

    def __str__(self):
        return "fds %d, RSS %d KiB, tasks %d, heap in use %s" % (self.fds, self.rss, self.tasks, self.heap)


def channels_settled(proc):
    """Every channel the client opened has been closed (needs the client's -v log)."""
    log = proc.log()
    return sum(1 for l in log if ": Open [" in l) == sum(1 for l in log if ": Close [" in l)


# --- reconnect cycles ---------------------------------------------------------------

def reconnect_cycle(service, proc, timeout=30):
    """Drops the client's WebSocket, cuts its back-off short with SIGHUP and waits until
    it is connected again. Returns True when the SIGHUP was sent (False when the wait
    had already ended by itself)."""
    pid = proc.proc.pid
    latency = proc.count("Latency: ")
    retrying = proc.count("Retrying in ")
    dropped = service.control("/drop", {"what": "websocket"})["dropped"]
    if dropped < 1:
        raise AssertionError("no connection to drop")
    proc.wait_line("Retrying in ", timeout=timeout, count=retrying + 1)
    # SIGHUP ends the wait only while the wait listens for it; at any other moment it
    # has its default effect. So send it once the handler is in place.
    wait_for(lambda: catches(pid, signal.SIGHUP) or proc.count("Latency: ") > latency, timeout,
             0.002, "the back-off wait")
    hup = proc.count("Latency: ") == latency
    if hup:
        proc.signal(signal.SIGHUP)
    proc.wait_line("Latency: ", timeout=timeout, count=latency + 1)
    return hup


# --- transfers that may be cut but never wrong ---------------------------------------

def data_server():
    """A DataHTTPServer target that does not print a traceback for each connection a
    drop cuts (its writes then fail, as they should)."""
    server = DataHTTPServer()
    server.server.handle_error = lambda request, client_address: None
    return server


SIZES = [1, 1000, 64 * 1024, 200 * 1000, 1 << 20, 3 * 1000 * 1000]


class Cut(Exception):
    """The transfer ended early; it may be retried."""


def _read_response(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise Cut("no complete header")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    if not lines[0].startswith(b"HTTP/1.1 200"):
        raise AssertionError("answer %r" % lines[0])
    length = None
    for l in lines[1:]:
        name, _, value = l.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        raise AssertionError("answer without Content-Length")
    h = hashlib.sha256(body)
    got = len(body)
    keep = body if length <= 64 else b""
    while got < length:
        chunk = sock.recv(min(1 << 20, length - got))
        if not chunk:
            raise Cut("%d of %d bytes" % (got, length))
        h.update(chunk)
        got += len(chunk)
        if length <= 64:
            keep += chunk
    if got != length:
        raise AssertionError("%d bytes after a Content-Length of %d" % (got, length))
    return h.hexdigest(), keep


class TransferLoad:
    """Workers that download (GET /data/N) and upload (POST /upload) through a public
    port of a DataHTTPServer target, one connection per transfer, until stopped. A cut
    transfer is retried; a complete one whose bytes differ is recorded as wrong."""

    def __init__(self, port, workers=20, timeout=30, seed=1):
        self.port = port
        self.timeout = timeout
        self.expected = {n: DataHTTPServer.expected_sha256(n) for n in SIZES}
        rnd = random.Random(seed)
        self.uploads = []
        for n in SIZES:
            body = rnd.randbytes(n)
            self.uploads.append((body, hashlib.sha256(body).hexdigest()))
        self.lock = threading.Lock()
        self.completed = self.cut = self.refused = 0
        self.bytes_checked = 0
        self.wrong = []
        self.stalled = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._work, args=(i, seed * 1000 + i), daemon=True)
                        for i in range(workers)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self, timeout=60):
        self.stopping.set()
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.1, deadline - time.monotonic()))
        alive = [t for t in self.threads if t.is_alive()]
        if alive:
            raise AssertionError("%d transfer workers did not stop" % len(alive))

    def wait_completed(self, n, timeout=120):
        wait_for(lambda: self.completed >= n or self.wrong, timeout, what="%d transfers" % n)

    def _work(self, index, seed):
        rnd = random.Random(seed)
        while not self.stopping.is_set():
            upload = rnd.random() < 0.5
            n = rnd.choice(SIZES)
            try:
                checked = self._upload(n) if upload else self._download(n)
            except ConnectionRefusedError:
                # Between two connections the public port is closed.
                with self.lock:
                    self.refused += 1
                self.stopping.wait(0.02)
                continue
            except socket.timeout:
                with self.lock:
                    self.stalled.append("%s of %d bytes" % ("upload" if upload else "download", n))
                continue
            except (Cut, OSError):
                with self.lock:
                    self.cut += 1
                continue
            with self.lock:
                if checked is not None:
                    self.wrong.append(checked)
                else:
                    self.completed += 1
                    self.bytes_checked += n

    def _download(self, n):
        with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
            s.sendall(b"GET /data/%d HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n" % n)
            digest, _ = _read_response(s)
        if digest != self.expected[n]:
            return "download of %d bytes: SHA-256 %s, want %s" % (n, digest, self.expected[n])
        return None

    def _upload(self, n):
        body, want = self.uploads[SIZES.index(n)]
        with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
            s.sendall(b"POST /upload HTTP/1.1\r\nHost: target\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % n)
            s.sendall(body)
            _, answer = _read_response(s)
        if answer.decode(errors="replace") != want:
            return "upload of %d bytes: the target read SHA-256 %r, want %s" % (n, answer, want)
        return None

    def summary(self):
        with self.lock:
            return ("%d transfers complete (%d bytes checked), %d cut and retried, %d refused between connections"
                    % (self.completed, self.bytes_checked, self.cut, self.refused))


# --- small TCP targets -----------------------------------------------------------------

def linger_zero(sock):
    """Makes close() send a reset."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def recv_to_end(sock):
    """Everything until EOF; a reset also counts as the end. Returns (data, how)."""
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return b"".join(chunks), "reset"
        if not data:
            return b"".join(chunks), "eof"
        chunks.append(data)


class ScriptedTarget:
    """A TCP target on loopback that runs `behaviour(conn)` for each connection it
    accepts and hands what it returns (or the exception) to `results`."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.behaviour = None
        self.results = []
        self.cond = threading.Condition()
        serve_accepts(self.sock, lambda conn: threading.Thread(target=self._serve, args=(conn, self.behaviour),
                                                               daemon=True).start())

    def _serve(self, conn, behaviour):
        conn.settimeout(30)
        try:
            result = behaviour(conn)
        except Exception as e:  # handed to the test, which reports it
            result = e
        finally:
            conn.close()
        with self.cond:
            self.results.append(result)
            self.cond.notify_all()

    def next_result(self, index, timeout=30):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.results) > index, timeout):
                raise AssertionError("the target did not finish connection %d" % (index + 1))
            return self.results[index]

    def close(self):
        self.sock.close()
