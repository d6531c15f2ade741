#!/usr/bin/env python3
"""What watching a running client costs its data path: tunnel_bench.py's client CPU
per GB (tuned service mode, both directions, full speed and paced) twice in a row,
first with nobody watching, then with every client's events stream held open (as the
dashboard page holds it) and `quillmoth status --watch` redrawing every second. Prints
both tables' client CPU rows side by side with their ratio.

    python3 bench/live_view_cost.py --build build [--size-mb 200] [--runs 3] [--rates 100]

Every process started here is stopped by its PID at the end.
"""
import argparse
import glob
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Watchers:
    """Holds an events stream open on each control socket that appears under `runtime`,
    and runs `quillmoth status --watch` (output dropped)."""

    def __init__(self, build, runtime):
        self.runtime, self.stop, self.held = runtime, threading.Event(), {}
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self.status = subprocess.Popen([os.path.join(build, "src", "quillmoth"), "status", "--watch"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        while not self.stop.wait(0.2):
            for path in glob.glob(os.path.join(self.runtime, "quillmoth", "*.sock")):
                if path in self.held:
                    continue
                try:
                    s = socket.socket(socket.AF_UNIX)
                    s.connect(path)
                    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
                except OSError:
                    continue
                self.held[path] = s
                threading.Thread(target=self.drain, args=(s,), daemon=True).start()

    @staticmethod
    def drain(s):
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.status.terminate()
        self.status.wait()
        for s in self.held.values():
            s.close()
        return len(self.held)


def bench(build, extra, runtime):
    args = [sys.executable, os.path.join(ROOT, "bench", "tunnel_bench.py"), "--build", build, "--only", "quillmoth",
            "--modes", "quillmoth", "--latency-count", "20", "--conns", "10"] + extra
    out = subprocess.run(args, env=dict(os.environ, XDG_RUNTIME_DIR=runtime), capture_output=True, text=True,
                         check=True).stdout
    rows = {}
    for line in out.splitlines():
        m = re.match(r"(client CPU s/GB [^|]*?)\s{2,}([\d.]+)", line)
        if m:
            rows[m.group(1).strip()] = float(m.group(2))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size-mb", default="200")
    ap.add_argument("--runs", default="3")
    ap.add_argument("--rates", default="100")
    a = ap.parse_args()
    extra = ["--size-mb", a.size_mb, "--runs", a.runs] + (["--rates", a.rates] if a.rates else [])
    with tempfile.TemporaryDirectory(prefix="qm-live-bench-") as runtime:
        os.chmod(runtime, 0o700)
        alone = bench(a.build, extra, runtime)
        watchers = Watchers(a.build, runtime)
        try:
            watched = bench(a.build, extra, runtime)
        finally:
            held = watchers.close()
    print("client CPU s/GB, tuned service mode; watched = %d events streams held open and status --watch" % held)
    print("%-40s %8s %8s %7s" % ("", "alone", "watched", "ratio"))
    for name, v in alone.items():
        w = watched.get(name)
        print("%-40s %8.2f %8s %7s" % (name, v, "%.2f" % w if w else "-", "%.3f" % (w / v) if w and v else "-"))


if __name__ == "__main__":
    main()
