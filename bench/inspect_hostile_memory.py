#!/usr/bin/env python3
"""What hostile traffic through an inspected tunnel makes the process hold, on loopback
against the local service (one `quillmoth up`, one inspected tcp tunnel, the default
budget of 1,000 exchanges within 32 MiB):

- trailers: --trailer-requests chunked POSTs, each ending in 62 KiB of trailers; the
  `up` process's RSS before and after, and what the store says it keeps;
- HAR: --gzip-bodies answers of a gzip body that inflates to 1 MiB of zeros; then one
  GET /api/requests.har on the control socket: its size, the process's RSS before and
  at its highest during the export (sampled every 10 ms), the export's time, and the
  slowest /ready answer of the metrics endpoint while it ran (asked every 20 ms).

    QUILLMOTH_BUILD_DIR=build bench/inspect_hostile_memory.py [--bin PATH]
        [--trailer-requests 1200] [--gzip-bodies 40]

Every process started here is stopped by its PID at the end. MB = 10^6 bytes.
"""
import argparse
import gzip
import http.client
import json
import os
import re
import shutil
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BIN, LocalService, LoggedProcess, free_port, new_signed_in_home, service_env  # noqa: E402

ZEROS = gzip.compress(b"\0" * (1 << 20))
TRAILER = b"X-Pad: " + b"t" * (62 << 10) + b"\r\n"


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024 / 1e6


class Target:
    """GET /zeros: the gzip body; anything else: read the request whole, answer "ok"."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            got = b""
            while True:
                end = got.find(b"\r\n\r\n")
                if end >= 0 and (b"chunked" not in got[:end] or got.find(b"\r\n\r\n", end + 4) >= 0):
                    break
                chunk = conn.recv(1 << 16)
                if not chunk:
                    return
                got += chunk
            if got.startswith(b"GET /zeros"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(ZEROS) + ZEROS)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


def talk(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        while s.recv(1 << 16):
            pass


class Unix(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=120)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(120)
        self.sock.connect(self.path)


def api(sock, path):
    c = Unix(sock)
    c.request("GET", path)
    body = c.getresponse().read()
    c.close()
    return json.loads(body)


def start(binary, service, target, metrics):
    home = new_signed_in_home(service)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = service_env(service, home, XDG_RUNTIME_DIR=runtime, QUILLMOTH_METRICS_ADDR="127.0.0.1:%d" % metrics)
    path = os.path.join(home, "tunnels.toml")
    with open(path, "w") as f:
        f.write('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\ninspect = true\n' % target.port)
    p = LoggedProcess([binary, "up", "--config", path], env=env)
    port = int(re.search(r"tcp://[^:]+:(\d+) -> ", p.wait_line("web: client: Remote tunnel: tcp://")).group(1))
    socks = [os.path.join(d, f) for d, _, fs in os.walk(runtime) for f in fs if f.endswith(".sock")]
    deadline = time.monotonic() + 20
    while not socks and time.monotonic() < deadline:
        time.sleep(0.1)
        socks = [os.path.join(d, f) for d, _, fs in os.walk(runtime) for f in fs if f.endswith(".sock")]
    return p, home, port, socks[0]


def trailers(binary, service, target, n):
    p, home, port, sock = start(binary, service, target, free_port())
    try:
        before = rss_mb(p.proc.pid)
        wire = (b"POST /t HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                b"2\r\nhi\r\n0\r\n" + TRAILER + b"\r\n")
        for _ in range(n):
            talk(port, wire)
        time.sleep(1)
        after = rss_mb(p.proc.pid)
        store = api(sock, "/api/requests?limit=1")["inspect"]
        print("trailers: %d requests with 62 KiB of trailers: RSS %.0f MB -> %.0f MB; store keeps %d exchanges, %.1f MB"
              % (n, before, after, store["kept"], store["kept_bytes"] / 1e6))
    finally:
        p.stop()
        shutil.rmtree(home, ignore_errors=True)


def har(binary, service, target, n):
    metrics = free_port()
    p, home, port, sock = start(binary, service, target, metrics)
    try:
        for _ in range(n):
            talk(port, b"GET /zeros HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        time.sleep(1)
        before = rss_mb(p.proc.pid)
        done = threading.Event()
        peak, slowest = [before], [0.0]

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_mb(p.proc.pid))
                time.sleep(0.01)

        def ready():
            while not done.is_set():
                t = time.monotonic()
                c = http.client.HTTPConnection("127.0.0.1", metrics, timeout=30)
                c.request("GET", "/ready")
                c.getresponse().read()
                c.close()
                slowest[0] = max(slowest[0], time.monotonic() - t)
                time.sleep(0.02)

        threads = [threading.Thread(target=sample), threading.Thread(target=ready)]
        for t in threads:
            t.start()
        began = time.monotonic()
        c = Unix(sock)
        c.request("GET", "/api/requests.har")
        res = c.getresponse()
        size = 0
        while True:
            chunk = res.read(1 << 16)
            if not chunk:
                break
            size += len(chunk)
        took = time.monotonic() - began
        c.close()
        done.set()
        for t in threads:
            t.join()
        print("har: %d gzip bodies of 1 MiB of zeros: HAR %.1f MB in %.2f s; RSS %.0f MB before, %.0f MB at most; "
              "slowest /ready %.0f ms" % (n, size / 1e6, took, before, peak[0], slowest[0] * 1000))
    finally:
        p.stop()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=BIN)
    ap.add_argument("--trailer-requests", type=int, default=1200)
    ap.add_argument("--gzip-bodies", type=int, default=40)
    a = ap.parse_args()
    service = LocalService("-user", "alice:pw:alice@example.com")
    target = Target()
    try:
        trailers(a.bin, service, target, a.trailer_requests)
        har(a.bin, service, target, a.gzip_bodies)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
