#!/usr/bin/env python3
"""Reverse-tunnel benchmark on loopback: quillmoth (qm_tunnel_driver against the local
service over wss) next to OpenSSH `ssh -R` against a private sshd, both with
aes128-gcm@openssh.com for SSH, both forwarding one public port to the same local
source/sink/echo target.

quillmoth is measured against three modes of the service's WebSocket side: column
"quillmoth" with the service streaming each message to its SSH layer as the frames
arrive (its default, tuned: large packets, one socket write per message), column
"qm-whole" with `-ws-read-whole`, where the service reads each message whole into
memory before passing any of it on (so the client's message size shapes the
pipeline), and column "qm-plain" with `-ws-plain`, where the service frames its bytes
as a server written from the libraries' defaults does (32 KiB SSH data packets, one
WebSocket message per SSH write through 4 KiB buffers, TLS records written one by
one). Ratio columns qm/ssh, whole/ssh and plain/ssh compare each with OpenSSH, and
column "spread" is the highest of the three modes over the lowest. On request
(--modes ...,qm-plain1w) a fourth: the plain mode with each message's TLS records
gathered into one socket write (`-ws-plain-one-write`), the same framing in fewer
TCP segments, with its ratio p1w/ssh.

With --rates R1,R2 (MB/s) every transfer is also run paced: the sending end (the
target for downloads, this script for uploads) sends at that rate, so that both
clients get their bytes in the same batches and a slower tunnel cannot look cheaper
per GB for being slower. Paced rows give client CPU s/GB at each rate.

For each: throughput of one public connection (download from the target, upload to
it; best of N), client CPU seconds per GB forwarded (utime+stime of the client
process), the server side's CPU seconds per GB (the local service, run with
GOMAXPROCS=1 unless set, as sshd serves a connection from one process; sshd with its
per-connection children: on a small machine one connection's throughput is bounded
by the CPU of both ends together), added set-up latency of a new public connection
(p50/p99 of connect + 1-byte echo through the tunnel minus the same direct to the
target) and client
memory per open connection (RSS growth with many idle open public connections).
All tunnels are up at once and the timed figures take turns, sample by sample and
run by run, so that a machine whose speed drifts treats them alike.
Also the machine's reference figures: `openssl speed` for AES-128-GCM and a plain
loopback TCP copy through the same target. MB = 10^6 bytes, GB = 10^9 bytes.

    bench/tunnel_bench.sh [--size-mb 512] [--runs 3] [--latency-count 200] [--conns 1000] [--bursts 5]
                          [--only quillmoth|openssh] [--modes quillmoth,qm-whole,qm-plain,qm-plain1w]
                          [--rates 100,400] [--http]

--only quillmoth measures the service modes and no OpenSSH; --only openssh only
OpenSSH; --modes picks service modes (the three above by default).

QM_DRIVER=/path/to/qm_tunnel_driver measures another build of the driver (to compare
two builds of the client against the same service).

Mode qm-inspect (--modes quillmoth,qm-inspect) runs the client of the quillmoth column
again with QUILLMOTH_INSPECT=1: its connections' HTTP is observed and the exchanges
kept, and column insp/qm gives the cost of that. With --http every transfer is one HTTP
exchange (GET of an N-byte answer, POST of an N-byte body), so that the observer follows
each body to its end; without it the transfers are not HTTP and the observer stops at
their first bytes.

With --bursts N, N more bursts of --conns connections follow the memory figure, each
closed before the next, and the client's RSS after each burst shows whether memory
comes back.

Every process started here is stopped by its PID at the end (also on errors/Ctrl-C).
"""
import argparse
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CIPHER = "aes128-gcm@openssh.com"
CHUNK = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------
# The target, run as a separate process (`--target`), one thread per connection.
# The first byte of a connection picks the mode:
#   'D' + 8-byte big-endian N: the target writes N bytes and closes.
#   'U' + 8-byte N: the target reads N bytes and answers 'K'.
#   'R' + 8-byte N + 8-byte R: as 'D', paced to R bytes per second.
#   'E': the target echoes 'E' and then everything else until EOF.
#   'G': an HTTP request "GET /down?n=N&rate=R": the answer has an N-byte body.
#   'P': an HTTP request "POST /up" with a body: the answer's body is 'K'.
def _recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        data = conn.recv(n - len(buf))
        if not data:
            return None
        buf += data
    return buf


def _serve_target_conn(conn):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        mode = conn.recv(1)
        if mode in (b"D", b"R"):
            n = int.from_bytes(_recv_exact(conn, 8), "big")
            rate = int.from_bytes(_recv_exact(conn, 8), "big") if mode == b"R" else 0
            send_paced(conn, b"\x5a", n, rate)
        elif mode == b"G":
            head, _ = _recv_head(conn, mode)
            query = dict(kv.split("=", 1) for kv in head.split(b" ")[1].split(b"?", 1)[1].decode().split("&"))
            n = int(query["n"])
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % n)
            send_paced(conn, b"\x5a", n, int(query.get("rate", 0)))
        elif mode in (b"U", b"P"):
            if mode == b"U":
                n = int.from_bytes(_recv_exact(conn, 8), "big")
            else:
                head, early = _recv_head(conn, mode)
                n = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                             if line.lower().startswith(b"content-length:"))) - len(early)
            buf = bytearray(CHUNK)
            view = memoryview(buf)
            while n > 0:
                k = conn.recv_into(view, min(n, CHUNK))
                if k == 0:
                    return
                n -= k
            conn.sendall(b"K" if mode == b"U" else b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nK")
        elif mode == b"E":
            conn.sendall(b"E")
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)
    except OSError:
        pass
    finally:
        conn.close()


def _recv_head(conn, first):
    """An HTTP head that began with `first`, and the bytes read past it."""
    buf = first
    while b"\r\n\r\n" not in buf:
        data = conn.recv(4096)
        if not data:
            raise OSError("the head ended early")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


PACE_CHUNK = 64 << 10


def send_paced(conn, fill, n, rate):
    """Sends n bytes of `fill`; with a rate (bytes/s), in 64 KiB pieces each sent no
    earlier than its due time, so that the average never runs ahead of the rate."""
    chunk = PACE_CHUNK if rate else CHUNK
    block = memoryview(fill * chunk)
    t0, sent = time.perf_counter(), 0
    while sent < n:
        if rate:
            ahead = t0 + sent / rate - time.perf_counter()
            if ahead > 0:
                time.sleep(ahead)
        k = min(n - sent, chunk)
        conn.sendall(block[:k])
        sent += k


def run_target(port_file):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4096)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    threading.stack_size(256 * 1024)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=_serve_target_conn, args=(conn,), daemon=True).start()


# ---------------------------------------------------------------------------------
# Helpers.
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def tree_pids(pid):
    """`pid` and every process below it (sshd serves each connection from a child of
    its own)."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def tree_cpu_seconds(pid):
    """CPU seconds of `pid` and of every process below it."""
    total = 0.0
    for p in tree_pids(pid):
        try:
            total += cpu_seconds(p)
        except (OSError, ValueError, IndexError):
            continue  # ended meanwhile
    return total


def wakeups(pid):
    """Voluntary context switches of every thread of `pid`: how often it slept and was
    woken (by the network, mostly), which does not depend on the machine's load."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Procs:
    """Every child started here, stopped by PID in reverse order."""

    def __init__(self):
        self.items = []

    def start(self, args, log_path, stdin=subprocess.DEVNULL, env=None):
        log = open(log_path, "wb")
        p = subprocess.Popen(args, stdin=stdin, stdout=log, stderr=subprocess.STDOUT, env=env)
        log.close()
        self.items.append(p)
        return p

    def stop(self, p):
        # A server whose clients are gone reaps its per-connection children itself (sshd);
        # give it a moment so none is left orphaned.
        def no_children():
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    return not f.read().split()
            except OSError:
                return True
        deadline = time.monotonic() + 3
        while p.poll() is None and not no_children() and time.monotonic() < deadline:
            time.sleep(0.05)
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGTERM)
                p.wait(5)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait(5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    pass
            except ProcessLookupError:
                pass
        if p in self.items:
            self.items.remove(p)

    def stop_all(self):
        for p in reversed(list(self.items)):
            self.stop(p)


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def echo_once(port, timeout=30):
    s = connect(port, timeout)
    s.sendall(b"E")
    if s.recv(1) != b"E":
        s.close()
        raise RuntimeError("no echo through port %d" % port)
    return s


def wait_tunnel(port, timeout=30):
    def ok():
        try:
            echo_once(port, 2).close()
            return True
        except (OSError, RuntimeError):
            return False
    wait_until(ok, timeout, "the public port %d to forward" % port)


# ---------------------------------------------------------------------------------
# Measurements through a port (public or direct).
def download(port, n, rate=0, http=False):
    s = connect(port)
    t0 = time.perf_counter()
    got = 0
    if http:
        s.sendall(b"GET /down?n=%d&rate=%d HTTP/1.1\r\nHost: bench\r\n\r\n" % (n, rate))
        got = len(_recv_head(s, b"")[1])  # the body's bytes that came with the head
    elif rate:
        s.sendall(b"R" + n.to_bytes(8, "big") + rate.to_bytes(8, "big"))
    else:
        s.sendall(b"D" + n.to_bytes(8, "big"))
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while got < n:
        k = s.recv_into(view)
        if k == 0:
            break
        got += k
    dt = time.perf_counter() - t0
    s.close()
    if got != n:
        raise RuntimeError("download got %d of %d bytes" % (got, n))
    return dt


def upload(port, n, rate=0, http=False):
    s = connect(port)
    t0 = time.perf_counter()
    if http:
        s.sendall(b"POST /up HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n\r\n" % n)
    else:
        s.sendall(b"U" + n.to_bytes(8, "big"))
    send_paced(s, b"\xa5", n, rate)
    if http:
        head, ack = _recv_head(s, b"")
        ack = ack or s.recv(1)
    else:
        ack = s.recv(1)
    dt = time.perf_counter() - t0
    s.close()
    if ack != b"K":
        raise RuntimeError("upload not acknowledged")
    return dt


def throughput(port, n, runs, pid=None, http=False):
    """Best MB/s and lowest client CPU s/GB over `runs`, per direction."""
    out = {}
    for name, fn in (("down", download), ("up", upload)):
        best_rate, best_cpu = 0.0, None
        for _ in range(runs):
            c0 = cpu_seconds(pid) if pid else 0
            dt = fn(port, n, http=http)
            c1 = cpu_seconds(pid) if pid else 0
            best_rate = max(best_rate, n / dt / 1e6)
            if pid:
                cpu = (c1 - c0) / (n / 1e9)
                best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        out[name] = (best_rate, best_cpu)
    return out


def connect_latencies(port, count, direct_port=None):
    """Connect + 1-byte echo times through `port`; with `direct_port`, a direct sample
    is taken right before each one (same conditions) and both lists are returned."""
    samples, direct = [], []
    for _ in range(count):
        for p, sink in ((direct_port, direct), (port, samples)):
            if p is None:
                continue
            t0 = time.perf_counter()
            s = echo_once(p)
            sink.append(time.perf_counter() - t0)
            s.close()
    return (samples, direct) if direct_port else samples


def pct(samples, p):
    xs = sorted(samples)
    return xs[min(len(xs) - 1, max(0, int(round(p / 100.0 * len(xs) + 0.5)) - 1))]


def memory_per_conn(port, pid, conns):
    """KiB of client RSS per idle open public connection (each one echoed once, so the
    channel and the target connection are up)."""
    base_fds = fd_count(pid)
    time.sleep(0.3)
    before = rss_kib(pid)
    socks = []
    try:
        for _ in range(conns):
            socks.append(echo_once(port))
        time.sleep(0.5)
        after = rss_kib(pid)
    finally:
        for s in socks:
            s.close()
    # Let the client drop the closed connections before anything else runs (thousands
    # of them take a while: the target's threads, the service, the client).
    try:
        wait_until(lambda: fd_count(pid) <= base_fds + 5, 30 + conns / 50, "the client to close its connections")
    except RuntimeError:
        pass
    return (after - before) / conns, before, after


# ---------------------------------------------------------------------------------
# The two tunnels.
# Service flags of each mode's column.
MODES = {"quillmoth": [], "qm-whole": ["-ws-read-whole"], "qm-plain": ["-ws-plain"],
         "qm-plain1w": ["-ws-plain-one-write"], "qm-inspect": []}
# The client's environment of each mode's column (the others run without these).
CLIENT_ENV = {"qm-inspect": {"QUILLMOTH_INSPECT": "1"}}
# The three servers the client is held to; qm-plain1w is the plain mode with each
# message's records in one socket write, run on request to show what the plain
# mode's extra segments cost the client.
DEFAULT_MODES = ("quillmoth", "qm-whole", "qm-plain")


def start_quillmoth(procs, tmp, build, target_port, mode="quillmoth"):
    """The local service in `mode` (a key of MODES) and the driver forwarding a free
    public port to the target."""
    tag = mode[2:] if mode != "quillmoth" else ""
    state = os.path.join(tmp, "service" + tag)
    os.mkdir(state)
    log = os.path.join(tmp, "service%s.log" % tag)
    # The service runs its goroutines on one thread (GOMAXPROCS=1) unless the caller says
    # otherwise: sshd serves a connection from one single-threaded process, and Go's
    # hand-offs between threads would cost the service, not the client, a third of its CPU.
    env = dict(os.environ)
    env.setdefault("GOMAXPROCS", "1")
    svc = procs.start([os.path.join(build, "bin", "localservice"), "-state", state, "-tunnel", "bench:tun",
                       "-ssh-ciphers", CIPHER] + MODES[mode], log, env=env)
    info_path = os.path.join(state, "service.json")
    wait_until(lambda: os.path.exists(info_path) or svc.poll() is not None, 60, "service.json")
    if svc.poll() is not None:
        raise RuntimeError("local service failed: " + open(log).read())
    with open(info_path) as f:
        info = json.load(f)
    public = free_port()
    driver = os.environ.get("QM_DRIVER") or os.path.join(build, "tests", "e2e", "qm_tunnel_driver")
    client_env = {k: v for k, v in os.environ.items() if k not in CLIENT_ENV.get("qm-inspect", {})}
    client_env.update(CLIENT_ENV.get(mode, {}))
    client = procs.start([driver, "--server", info["tunnel_url"], "--auth", "bench:tun", "--ca", info["ca_file"],
                          "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (public, target_port)],
                         os.path.join(tmp, "quillmoth%s.log" % tag), env=client_env)
    wait_tunnel(public)
    return client, public, svc


def start_openssh(procs, tmp, target_port, tty=False):
    """sshd on a free port plus `ssh -N -R`; with `tty`, a second client that asks for a
    pty instead (ssh then sets TCP_NODELAY on its connection, and so does sshd)."""
    d = os.path.join(tmp, "ssh-tty" if tty else "ssh")
    os.mkdir(d)
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, name)], check=True,
                       stdin=subprocess.DEVNULL)
    shutil.copy(os.path.join(d, "user.pub"), os.path.join(d, "authorized_keys"))
    port = free_port()
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey " + os.path.join(d, "host"),
            "PidFile " + os.path.join(d, "sshd.pid"), "UsePAM no", "StrictModes no",
            "PermitRootLogin prohibit-password", "AuthorizedKeysFile " + os.path.join(d, "authorized_keys"),
            "PubkeyAuthentication yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "AllowTcpForwarding yes", "GatewayPorts no", "Ciphers " + CIPHER, "LogLevel ERROR",
            "MaxStartups 100", ""]))
    os.makedirs("/run/sshd", exist_ok=True)
    sshd_log = os.path.join(tmp, "sshd%s.log" % ("-tty" if tty else ""))
    sshd = procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", conf], sshd_log)

    def listening():
        if sshd.poll() is not None:
            raise RuntimeError("sshd failed: " + open(sshd_log).read())
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    wait_until(listening, 20, "sshd")
    public = free_port()
    args = ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
            "-c", CIPHER, "-i", os.path.join(d, "user"), "-p", str(port),
            "-R", "%d:127.0.0.1:%d" % (public, target_port), "root@127.0.0.1"]
    if tty:
        client = procs.start(args[:1] + ["-tt"] + args[1:] + ["sleep 3600"], os.path.join(tmp, "ssh-tty.log"),
                             stdin=subprocess.PIPE)
    else:
        client = procs.start(args[:1] + ["-N"] + args[1:], os.path.join(tmp, "ssh.log"))
    wait_tunnel(public)
    return client, public, sshd


# ---------------------------------------------------------------------------------
def openssl_speed():
    try:
        out = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-seconds", "1", "-bytes", "16384"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.splitlines():
        if line.lower().startswith("aes-128-gcm"):
            v = line.split()[-1]
            return float(v.rstrip("k")) * 1000 / 1e6 if v.endswith("k") else float(v) / 1e6
    return None


def measure_all(tunnels, args, target_port):
    """Every figure of every tunnel. All tunnels are up at once and the timed figures
    take turns (one latency sample, one transfer each in turn), so that a machine whose
    speed drifts during the run treats them alike."""
    lat = {c: [] for c in tunnels}
    direct = {c: [] for c in tunnels}
    order = list(tunnels)
    shuffle = random.Random(1).shuffle
    for _ in range(args.latency_count):
        # A sample runs while the one before it (through another tunnel) is still
        # closing, so each round takes the tunnels in a new order: in one fixed order
        # the first would always follow the same neighbour.
        shuffle(order)
        for c in order:
            public = tunnels[c][1]
            s, d = connect_latencies(public, 1, target_port)
            lat[c] += s
            direct[c] += d
    results = {c: {"lat50": (pct(lat[c], 50) - pct(direct[c], 50)) * 1e3,
                   "lat99": (pct(lat[c], 99) - pct(direct[c], 99)) * 1e3} for c in tunnels}
    measured = [c for c in tunnels if c != "openssh_tty"]
    for c in measured:
        client, public, _ = tunnels[c]
        r = results[c]
        r["mem"], r["rss0"], r["rss1"] = memory_per_conn(public, client.pid, args.conns)
        r["after_bursts"] = []
        for _ in range(args.bursts):
            memory_per_conn(public, client.pid, args.conns)
            time.sleep(3)  # the client looks at its free heap every 2 s
            r["after_bursts"].append(rss_kib(client.pid))
    n = args.size_mb * 1000 * 1000
    for rate in [0] + args.rates:
        for _ in range(args.runs):
            for c in measured:
                client, public, server = tunnels[c]
                for name, fn in (("down", download), ("up", upload)):
                    key = name + ("@%d" % rate if rate else "")
                    c0, s0, w0 = cpu_seconds(client.pid), tree_cpu_seconds(server.pid), wakeups(client.pid)
                    dt = fn(public, n, rate * 1000 * 1000, http=args.http)
                    cpu = (cpu_seconds(client.pid) - c0) / (n / 1e9)
                    wake = (wakeups(client.pid) - w0) / (n / 1e9) / 1000
                    server_cpu = (tree_cpu_seconds(server.pid) - s0) / (n / 1e9)
                    r = results[c]
                    r[key] = max(r.get(key, 0.0), n / dt / 1e6)
                    r[key + "_cpu"] = min(r.get(key + "_cpu", cpu), cpu)
                    r[key + "_wake"] = min(r.get(key + "_wake", wake), wake)
                    r[key + "_server_cpu"] = min(r.get(key + "_server_cpu", server_cpu), server_cpu)
    for c in measured:
        if tunnels[c][0].poll() is not None:
            raise RuntimeError(c + " client exited during the run")
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size-mb", type=int, default=512, help="bytes per throughput run, in MB")
    ap.add_argument("--runs", type=int, default=3, help="throughput runs per direction (best is shown)")
    ap.add_argument("--latency-count", type=int, default=200)
    ap.add_argument("--conns", type=int, default=1000, help="idle open connections for the memory figure")
    ap.add_argument("--bursts", type=int, default=0, help="bursts of --conns connections after the memory figure")
    ap.add_argument("--only", choices=("quillmoth", "openssh"), help="measure quillmoth (service modes) or OpenSSH only")
    ap.add_argument("--modes", default=",".join(DEFAULT_MODES), help="service modes to measure quillmoth against")
    ap.add_argument("--rates", default="", help="paced rates in MB/s, comma-separated (e.g. 100,400)")
    ap.add_argument("--http", action="store_true", help="each transfer as one HTTP exchange (for qm-inspect)")
    ap.add_argument("--target", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.rates = [int(r) for r in args.rates.split(",") if r]
    args.modes = [m for m in args.modes.split(",") if m]
    if any(m not in MODES for m in args.modes):
        ap.error("--modes: choose from " + ",".join(MODES))
    if args.target:
        run_target(args.target)
        return

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 4 * args.conns + 256
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, need) if hard != resource.RLIM_INFINITY else need, hard))

    tmp = tempfile.mkdtemp(prefix="qm-tunnel-bench-")
    procs = Procs()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    results = {}
    try:
        port_file = os.path.join(tmp, "target.port")
        target = procs.start([sys.executable, os.path.abspath(__file__), "--target", port_file],
                             os.path.join(tmp, "target.log"))
        target_port = int(wait_until(lambda: os.path.exists(port_file) and open(port_file).read(), 10, "the target"))

        print("machine: %d CPUs, %s" % (os.cpu_count(), os.uname().release), flush=True)
        aes = openssl_speed()
        n = args.size_mb * 1000 * 1000
        direct = throughput(target_port, n, args.runs, http=args.http)
        direct_lat = connect_latencies(target_port, args.latency_count)
        print("reference: openssl aes-128-gcm 16 KiB blocks %s MB/s; loopback TCP copy down %.0f MB/s, up %.0f MB/s;"
              " direct connect+echo p50 %.3f ms p99 %.3f ms" % (
                  "%.0f" % aes if aes else "n/a", direct["down"][0], direct["up"][0],
                  pct(direct_lat, 50) * 1e3, pct(direct_lat, 99) * 1e3), flush=True)

        tunnels = {}
        if args.only in (None, "quillmoth"):
            for mode in args.modes:
                tunnels[mode] = start_quillmoth(procs, tmp, args.build, target_port, mode)
        if args.only in (None, "openssh"):
            tunnels["openssh"] = start_openssh(procs, tmp, target_port)
            # ssh -N leaves Nagle on, so small echoes wait for delayed ACKs; the same
            # latency with a pty session shows OpenSSH without that.
            tunnels["openssh_tty"] = start_openssh(procs, tmp, target_port, tty=True)
        results = measure_all(tunnels, args, target_port)
    except Exception as e:
        print("error: %s (logs in %s)" % (e, tmp), file=sys.stderr)
        procs.stop_all()
        for name in os.listdir(tmp):
            if name.endswith(".log"):
                sys.stderr.write("--- %s\n%s\n" % (name, open(os.path.join(tmp, name), errors="replace").read()[-3000:]))
        shutil.rmtree(tmp, ignore_errors=True)
        sys.exit(1)
    finally:
        procs.stop_all()
    shutil.rmtree(tmp, ignore_errors=True)

    rows = [
        ("download MB/s (1 conn, best of %d)" % args.runs, "down", "%.0f"),
        ("upload MB/s (1 conn, best of %d)" % args.runs, "up", "%.0f"),
        ("client CPU s/GB download", "down_cpu", "%.2f"),
        ("client CPU s/GB upload", "up_cpu", "%.2f"),
        ("client wake-ups/GB (k) download", "down_wake", "%.1f"),
        ("client wake-ups/GB (k) upload", "up_wake", "%.1f"),
        ("server CPU s/GB download", "down_server_cpu", "%.2f"),
        ("server CPU s/GB upload", "up_server_cpu", "%.2f"),
    ] + [row for rate in args.rates for row in (
        ("client CPU s/GB download @%d MB/s" % rate, "down@%d_cpu" % rate, "%.2f"),
        ("client CPU s/GB upload @%d MB/s" % rate, "up@%d_cpu" % rate, "%.2f"),
        ("client wake-ups/GB (k) down @%d" % rate, "down@%d_wake" % rate, "%.1f"),
        ("client wake-ups/GB (k) up @%d" % rate, "up@%d_wake" % rate, "%.1f"),
        ("  download MB/s reached @%d" % rate, "down@%d" % rate, "%.0f"),
        ("  upload MB/s reached @%d" % rate, "up@%d" % rate, "%.0f"),
    )] + [
        ("added connect latency p50 ms", "lat50", "%.3f"),
        ("added connect latency p99 ms", "lat99", "%.3f"),
        ("client KiB per open conn (%d open)" % args.conns, "mem", "%.1f"),
    ]
    cols = [c for c in list(MODES) + ["openssh"] if c in results]
    modes = [c for c in DEFAULT_MODES if c in results]
    # Ratio columns: each quillmoth mode over OpenSSH.
    ratios = [(h, c) for h, c in (("qm/ssh", "quillmoth"), ("whole/ssh", "qm-whole"), ("plain/ssh", "qm-plain"), ("p1w/ssh", "qm-plain1w"))
              if c in results and "openssh" in results]

    # Inspection's cost: the inspected client over the same client without it.
    if "qm-inspect" in results and "quillmoth" in results:
        ratios.append(("insp/qm", "qm-inspect"))

    def ratio(a, b):
        return "%10s" % ("%.2f" % (a / b) if b and abs(b) > 1e-9 else "n/a")

    def base(c):
        return results["quillmoth" if c == "qm-inspect" else "openssh"]
    print("\nsize %d MB per run, %d runs, %d connects, %d open conns, SSH cipher %s;"
          " service modes: quillmoth tuned, qm-whole whole-message reads, qm-plain library defaults,"
          " qm-plain1w the same in one socket write per message; qm-inspect the client with QUILLMOTH_INSPECT=1;"
          " transfers %s" % (
              args.size_mb, args.runs, args.latency_count, args.conns, CIPHER,
              "as HTTP exchanges" if args.http else "not HTTP"))
    spread = len(modes) > 1
    head = "%-38s" % "metric" + "".join("%12s" % c for c in cols) + "".join("%10s" % h for h, _ in ratios)
    head += "%10s" % "spread" if spread else ""
    print(head)
    print("-" * len(head))
    for label, key, fmt in rows:
        line = "%-38s" % label + "".join("%12s" % (fmt % results[c][key]) for c in cols)
        line += "".join(ratio(results[c][key], base(c)[key]) for _, c in ratios)
        if spread and key.endswith("cpu"):
            vals = [results[c][key] for c in modes]
            line += ratio(max(vals), min(vals))
        print(line)
    if "openssh_tty" in results:
        a50, a99 = results["openssh_tty"]["lat50"], results["openssh_tty"]["lat99"]
        line = "%-38s" % "  same, ssh -tt (TCP_NODELAY) p50/p99" + "%12s" % "" * (len(cols) - 1)
        line += "%12s" % ("%.3f/%.3f" % (a50, a99))
        line += "".join(ratio(results[c]["lat50"], a50) if c != "qm-inspect" else "%10s" % "" for _, c in ratios)
        print(line)
    for c in cols:
        print("%s client RSS: %d KiB idle, %d KiB with %d open" % (c, results[c]["rss0"], results[c]["rss1"], args.conns))
        if results[c]["after_bursts"]:
            print("%s client RSS after each of %d more bursts of %d (closed before the next): %s KiB" % (
                c, args.bursts, args.conns, ", ".join(str(k) for k in results[c]["after_bursts"])))


if __name__ == "__main__":
    main()
