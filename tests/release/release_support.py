"""Shared pieces of the release tests: where the release builds and dist/ are, how an
aarch64 program runs here, byte-exact transfers through a public port, and release
pages on loopback with throwaway keys for the install script. The
end-to-end harness (tests/e2e/harness.py) brings the local service and free ports."""
import functools
import hashlib
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402,F401  (the path above first; the tests use it through here)
from harness import DataHTTPServer  # noqa: E402,F401

MiB = 1 << 20
# The release builds (CMakePresets.json) and the release files (scripts/release).
RELEASE_BUILD = {
    "x86_64": os.environ.get("QUILLMOTH_RELEASE_X86_64", os.path.join(SOURCE_DIR, "build-release-x86_64")),
    "aarch64": os.environ.get("QUILLMOTH_RELEASE_AARCH64", os.path.join(SOURCE_DIR, "build-release-aarch64")),
}
DIST_DIR = os.environ.get("QUILLMOTH_DIST_DIR", os.path.join(SOURCE_DIR, "dist"))
QEMU = "qemu-aarch64-static"


def release_binary(target):
    path = os.path.join(RELEASE_BUILD[target], "src", "quillmoth")
    if not os.path.exists(path):
        raise AssertionError("%s is missing: build it with cmake --preset release-%s and "
                             "cmake --build %s --target quillmoth" % (path, target, RELEASE_BUILD[target]))
    return path


def command(target, *args):
    """The command line that runs the release program of `target` on this machine."""
    binary = release_binary(target)
    if target == "aarch64" and os.uname().machine != "aarch64":
        return [QEMU, binary, *args]
    return [binary, *args]


def download_sha256(port, size, host="127.0.0.1", timeout=300):
    """GET /data/SIZE from a DataHTTPServer through `port`: (bytes, SHA-256) of the body."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(b"GET /data/%d HTTP/1.1\r\nHost: t\r\n\r\n" % size)
        f = s.makefile("rb")
        length, status = 0, f.readline()
        if b" 200 " not in status:
            raise AssertionError("download answered %r" % status)
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        h, got = hashlib.sha256(), 0
        while got < length:
            chunk = f.read(min(MiB, length - got))
            if not chunk:
                break
            h.update(chunk)
            got += len(chunk)
        return got, h.hexdigest()


def upload_sha256(port, size, host="127.0.0.1", timeout=300):
    """POST SIZE bytes of the server's pattern to /upload through `port`: the SHA-256
    that the server computed of what it received."""
    block = DataHTTPServer.BLOCK * 16
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % size)
        sent = 0
        while sent < size:
            n = min(len(block), size - sent)
            s.sendall(block[:n])
            sent += n
        f = s.makefile("rb")
        status = f.readline()
        if b" 200 " not in status:
            raise AssertionError("upload answered %r" % status)
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return f.read(length).decode().strip()


def file_kind(path):
    return subprocess.run(["file", "-b", path], capture_output=True, text=True, check=True).stdout.strip()


# The install script's tests: a release page on loopback over https (a throwaway CA),
# a plain http server beside it, and throwaway minisign keys.

def run_tool(args, cwd=None):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def make_test_ca(directory):
    """A CA and a certificate for 127.0.0.1 signed by it: (ca.pem, server.pem, server.key)."""
    p = lambda name: os.path.join(directory, name)  # noqa: E731
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_tool(["openssl", "req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
              "-subj", "/CN=quillmoth release test CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_tool(["openssl", "req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"])
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run_tool(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
              "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")])
    for name in ("ca.pem", "server.pem"):
        os.chmod(p(name), 0o644)
    return p("ca.pem"), p("server.pem"), p("server.key")


class MinisignKey:
    """A throwaway minisign key pair (no password)."""

    def __init__(self, directory, name):
        self.secret = os.path.join(directory, name + ".key")
        pub = os.path.join(directory, name + ".pub")
        run_tool(["minisign", "-G", "-W", "-f", "-p", pub, "-s", self.secret])
        with open(pub) as f:
            self.public = f.read().splitlines()[1].strip()

    def sign(self, path, comment="quillmoth test release"):
        run_tool(["minisign", "-S", "-s", self.secret, "-m", path, "-t", comment])
        return path + ".minisig"


class _PageHandler(http.server.SimpleHTTPRequestHandler):
    """Files of the page's folder; /to-http/X answers a redirect to X on the plain http
    server, /hop/X a redirect to /X on this one."""

    def do_GET(self):
        self.server.requests.append(self.path)
        for prefix, target in (("/to-http/", self.server.plain_url), ("/hop/", "")):
            if self.path.startswith(prefix):
                self.send_response(302)
                self.send_header("Location", target + "/" + self.path[len(prefix):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        super().do_GET()

    def log_message(self, *args):
        pass


class _PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, tls=None, plain_url=""):
        super().__init__(("127.0.0.1", 0), functools.partial(_PageHandler, directory=folder))
        self.requests = []
        self.plain_url = plain_url
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            # The handshake in the request's thread, not in the accepting one.
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(10)


class ReleasePages:
    """`folder` served over https (`https_url`, certificate of `ca`) and over plain http
    (`http_url`); `plain.requests` lists what the plain one was asked."""

    def __init__(self, folder, ca_dir):
        self.ca, cert, key = make_test_ca(ca_dir)
        self.plain = _PageServer(folder)
        self.http_url = "http://127.0.0.1:%d" % self.plain.server_address[1]
        self.tls = _PageServer(folder, tls=(cert, key), plain_url=self.http_url)
        self.https_url = "https://127.0.0.1:%d" % self.tls.server_address[1]

    def stop(self):
        self.tls.stop()
        self.plain.stop()
