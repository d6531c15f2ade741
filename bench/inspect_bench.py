#!/usr/bin/env python3
"""What HTTP inspection costs a tunnel, on loopback against the local service: one
`quillmoth up` with two tcp tunnels to the same HTTP target (bench/inspect_target, Go's
net/http), "off" without inspection and "on" with `inspect = true`.

- Large bodies: client CPU seconds per GB (utime+stime of the `up` process) for
  downloads (GET /data/N) and uploads (a chunked POST of N bytes) through each tunnel,
  median of --runs, the two tunnels taking turns.
- Small requests: `wrk` at --conns keep-alive connections for --seconds against
  GET /small through each tunnel: requests per second and p99 latency.
- Memory: the `up` process's RSS (highest sample, every 100 ms) while --rss-requests
  POSTs with --rss-body-mb MiB bodies pass the inspected tunnel on 4 keep-alive
  connections, against its RSS before and the store's budget (32 MiB by default).

    QUILLMOTH_BUILD_DIR=build bench/inspect_bench.py [--size-mb 1024] [--runs 3]
        [--seconds 30] [--conns 50] [--rss-requests 100000] [--rss-body-mb 1]

Every process started here is stopped by its PID at the end. MB = 10^6 bytes,
GB = 10^9 bytes.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BIN, LocalService, LoggedProcess, new_signed_in_home, service_env  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def start_target(tmp):
    binary = os.path.join(tmp, "inspect_target")
    subprocess.run(["go", "build", "-o", binary, "."], cwd=os.path.join(HERE, "inspect_target"), check=True,
                   env=dict(os.environ, GOFLAGS="-mod=mod", GOPROXY="off", GOCACHE=os.path.join(tmp, "gocache")))
    proc = subprocess.Popen([binary], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def transfer(port, direction, size):
    url = "http://127.0.0.1:%d" % port
    if direction == "download":
        cmd = ["curl", "-sS", "-o", "/dev/null", "%s/data/%d" % (url, size)]
        subprocess.run(cmd, check=True)
    else:
        src = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
        out = subprocess.run(["curl", "-sS", "-T", "-", "-X", "POST", url + "/upload"], stdin=src.stdout,
                             capture_output=True, text=True, check=True)
        src.wait()
        if out.stdout.strip() != str(size):
            raise SystemExit("upload: the target got %s bytes of %d" % (out.stdout.strip(), size))


def wrk(port, seconds, conns):
    out = subprocess.run(["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, "--latency",
                          "http://127.0.0.1:%d/small" % port], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    return rps, p99


def post_many(port, count, body, stop):
    head = b"POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n" % len(body)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        for _ in range(count):
            if stop.is_set():
                return
            s.sendall(head)
            s.sendall(body)
            answer = b""
            while not answer.endswith(b"\n") or b"\r\n\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    raise SystemExit("the tunnel closed a keep-alive connection")
                answer += chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--conns", type=int, default=50)
    ap.add_argument("--rss-requests", type=int, default=100000)
    ap.add_argument("--rss-body-mb", type=float, default=1)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qm-inspect-bench-")
    procs = []
    service = LocalService("-user", "alice:pw:alice@example.com")
    try:
        target, target_port = start_target(tmp)
        procs.append(target)
        home = new_signed_in_home(service)
        path = os.path.join(home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('[[tunnel]]\nname = "off"\ntype = "tcp"\ntargetport = %d\nmax_connections = 0\n\n'
                    '[[tunnel]]\nname = "on"\ntype = "tcp"\ntargetport = %d\nmax_connections = 0\ninspect = true\n'
                    % (target_port, target_port))
        up = LoggedProcess([BIN, "up", "--config", path], env=service_env(service, home))
        procs.append(up.proc)
        ports = {}
        for name in ("off", "on"):
            up.wait_line(name + ": client: Latency: ", timeout=60)
            line = up.wait_line(name + ": client: Remote tunnel: tcp://")
            ports[name] = int(re.search(r"tcp://[^:]+:(\d+) -> ", line).group(1))
        pid = up.proc.pid

        size = a.size_mb * 10**6
        print("Large bodies, %d MB each way, client CPU s/GB (median of %d):" % (a.size_mb, a.runs))
        for direction in ("download", "upload"):
            per = {"off": [], "on": []}
            for _ in range(a.runs):
                for name in ("off", "on"):
                    before = cpu_seconds(pid)
                    transfer(ports[name], direction, size)
                    per[name].append((cpu_seconds(pid) - before) / (size / 1e9))
            off, on = statistics.median(per["off"]), statistics.median(per["on"])
            print("  %-8s off %.3f  on %.3f  on/off %.2f" % (direction, off, on, on / off if off else float("nan")))

        print("Small requests, wrk -c%d -d%ds GET /small:" % (a.conns, a.seconds))
        got = {name: wrk(ports[name], a.seconds, a.conns) for name in ("off", "on")}
        for name, (rps, p99) in got.items():
            print("  %-3s %10.0f req/s  p99 %s" % (name, rps, p99))
        print("  on/off %.2f" % (got["on"][0] / got["off"][0]))

        body = b"b" * int(a.rss_body_mb * (1 << 20))
        start_rss = rss_mib(pid)
        peak = [start_rss]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_mib(pid))
                time.sleep(0.1)
        sampler = threading.Thread(target=sample)
        sampler.start()
        began = time.time()
        workers = [threading.Thread(target=post_many, args=(ports["on"], a.rss_requests // 4, body, stop))
                   for _ in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        stop.set()
        sampler.join()
        print("Memory: %d requests of %.1f MiB through the inspected tunnel in %.0f s: RSS %.1f MiB before, "
              "%.1f MiB at most (budget 32 MiB + 10 MiB over the start: %s)"
              % (a.rss_requests // 4 * 4, a.rss_body_mb, time.time() - began, start_rss, peak[0],
                 "within" if peak[0] <= start_rss + 42 else "OVER"))
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        service.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
