"""Shared pieces of the release tests: where the release builds and dist/ are, how an
aarch64 program runs here, and byte-exact transfers through a public port. The
end-to-end harness (tests/e2e/harness.py) brings the local service and free ports."""
import hashlib
import os
import socket
import subprocess
import sys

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
