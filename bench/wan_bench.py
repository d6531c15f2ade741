#!/usr/bin/env python3
"""The tunnel on long paths, side by side with OpenSSH: quillmoth (qm_tunnel_driver with
--proxy pointing at the path relay, an HTTP CONNECT proxy, in front of the local
service's tunnel server) next to `ssh -R` whose connection goes through the same kind
of relay (a plain forwarder) to a private sshd, both with aes128-gcm@openssh.com. The
relay (tests/path_relay) holds each byte half the round trip in each direction, paces
each direction to the link's rate and bounds the bytes in flight at the path's
bandwidth-delay product plus 1 MiB of queue. Public connections and targets stay on
loopback: only the tunnel's own connection takes the long path.

For each round trip x link rate, for each client:
  pub->tgt, tgt->pub   MB/s of one public connection (MB = 10^6 bytes): bytes sent
                       towards the target (counted where they arrive) / fetched from
                       it, over --seconds after one second of the same transfer;
  start s (RTs)        from the client's process start until it serves: quillmoth's
                       "Latency:" line, OpenSSH's remote port accepting; in seconds
                       and in round trips of the path;
  pingpong +ms         median 1-byte request/answer time through the tunnel minus the
                       path's round trip;
  p99 bulk ms          p99 of 1-byte request/answer times on one connection while
                       another connection sends bulk data towards the target;
  RSS stalled MiB      client RSS growth with 100 public connections whose target
                       accepted and stopped reading (each writes until nothing moves).
Prints a table, then one JSON line.

    python3 bench/wan_bench.py --build build [--quick] [--rtts 2,50,100,200] [--links 50,200]
                               [--seconds 4] [--only quillmoth|openssh]

QM_DRIVER=/path/to/qm_tunnel_driver measures another build of the client. Every
process started here is stopped by its PID at the end.
"""
import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tunnel_bench as tb  # noqa: E402  (target, process handling, transfers)

STALLED_CONNS = 100


def start_relay(procs, tmp, build, name, mode, rtt_ms, link_mb, target=None):
    args = [os.path.join(build, "bin", "path_relay"), "-mode", mode, "-delay", "%gms" % (rtt_ms / 2.0),
            "-rate", str(int(link_mb * 1e6))]
    if target:
        args += ["-target", target]
    out = os.path.join(tmp, name + ".out")
    p = procs.start(args, out)
    line = tb.wait_until(lambda: p.poll() is None and open(out).readline().strip().startswith("{")
                         and open(out).readline(), 20, "the path relay")
    if p.poll() is not None:
        raise RuntimeError("path relay failed: " + open(out).read())
    return p, json.loads(line)["listen"]


class StallTarget:
    """A target that accepts and never reads."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def drop(self):
        for c in self.held:
            c.close()
        self.held = []


class SinkTarget:
    """A target that reads everything and counts it: uploads are measured where the
    bytes arrive, not where they leave."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    def _drain(self, c):
        buf = bytearray(1 << 20)
        with c:
            while True:
                try:
                    k = c.recv_into(buf)
                except OSError:
                    return
                if not k:
                    return
                with self._lock:
                    self.received += k

    def count(self):
        with self._lock:
            return self.received


def remotes(ports, ctx):
    """(public port, target port) of the three forwards every client gets."""
    return [(ports["public"], ctx["target_port"]), (ports["stalled"], ctx["stall"].port),
            (ports["sink"], ctx["sink"].port)]


def start_quillmoth(procs, tmp, build, info, relay_addr, ctx, tag):
    ports = {k: tb.free_port() for k in ("public", "stalled", "sink")}
    driver = os.environ.get("QM_DRIVER") or os.path.join(build, "tests", "e2e", "qm_tunnel_driver")
    log = os.path.join(tmp, "quillmoth-%s.log" % tag)
    t0 = time.monotonic()
    client = procs.start([driver, "--server", info["tunnel_url"], "--auth", "bench:tun", "--ca", info["ca_file"],
                          "--proxy", "http://" + relay_addr] +
                         [a for pub, tgt in remotes(ports, ctx) for a in ("--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (pub, tgt))],
                         log)

    def serving():
        if client.poll() is not None:
            raise RuntimeError("quillmoth exited: " + open(log).read())
        with open(log, errors="replace") as f:
            return "Latency:" in f.read()
    start = wait_serving(serving, t0, "quillmoth's Latency: line")
    tb.wait_tunnel(ports["public"])
    return client, ports, start


def wait_serving(serving, t0, what):
    deadline = t0 + 60
    while not serving():
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what + " within 60 s")
        time.sleep(0.002)
    return time.monotonic() - t0


def start_sshd(procs, tmp):
    """sshd on loopback with its own keys (as tunnel_bench starts it), not yet a client."""
    d = os.path.join(tmp, "ssh")
    os.mkdir(d)
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, name)], check=True,
                       stdin=subprocess.DEVNULL)
    with open(os.path.join(d, "user.pub")) as src, open(os.path.join(d, "authorized_keys"), "w") as dst:
        dst.write(src.read())
    port = tb.free_port()
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey " + os.path.join(d, "host"),
            "PidFile " + os.path.join(d, "sshd.pid"), "UsePAM no", "StrictModes no",
            "PermitRootLogin prohibit-password", "AuthorizedKeysFile " + os.path.join(d, "authorized_keys"),
            "PubkeyAuthentication yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "AllowTcpForwarding yes", "GatewayPorts no", "Ciphers " + tb.CIPHER, "LogLevel ERROR",
            "MaxStartups 100", ""]))
    os.makedirs("/run/sshd", exist_ok=True)
    log = os.path.join(tmp, "sshd.log")
    sshd = procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", conf], log)

    def listening():
        if sshd.poll() is not None:
            raise RuntimeError("sshd failed: " + open(log).read())
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    tb.wait_until(listening, 20, "sshd")
    return sshd, port, os.path.join(d, "user")


def port_accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def start_openssh(procs, tmp, relay_addr, key, ctx, tag):
    ports = {k: tb.free_port() for k in ("public", "stalled", "sink")}
    host, port = relay_addr.rsplit(":", 1)
    log = os.path.join(tmp, "ssh-%s.log" % tag)
    t0 = time.monotonic()
    client = procs.start(["ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                          "-c", tb.CIPHER, "-i", key, "-p", port] +
                         [a for pub, tgt in remotes(ports, ctx) for a in ("-R", "%d:127.0.0.1:%d" % (pub, tgt))] +
                         ["root@" + host], log)

    def serving():
        if client.poll() is not None:
            raise RuntimeError("ssh exited: " + open(log).read())
        return all(port_accepts(p) for p in ports.values())
    start = wait_serving(serving, t0, "remote port of ssh -R")
    tb.wait_tunnel(ports["public"])
    return client, ports, start


WARMUP_S = 1.0


def timed_download(public, seconds, link_mb):
    """MB/s fetched from the target over `seconds`, after WARMUP_S of the same transfer."""
    s = tb.connect(public)
    try:
        s.sendall(b"D" + int(link_mb * 1e6 * (seconds + WARMUP_S + 60)).to_bytes(8, "big"))
        buf = bytearray(1 << 20)
        t0 = time.perf_counter()
        got, mark, t_mark = 0, None, None
        while True:
            k = s.recv_into(buf)
            if k == 0:
                raise RuntimeError("the download ended early")
            got += k
            now = time.perf_counter()
            if mark is None and now - t0 >= WARMUP_S:
                mark, t_mark = got, now
            elif mark is not None and now - t_mark >= seconds:
                return (got - mark) / (now - t_mark) / 1e6
    finally:
        s.close()


class Bulk:
    """A connection that sends towards the sink target as fast as it is taken."""

    def __init__(self, port):
        self.sock = tb.connect(port)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        block = b"\xa5" * (1 << 20)
        try:
            while not self.stop.is_set():
                self.sock.sendall(block)
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.sock.close()
        self.thread.join(30)


def timed_upload(sink_public, sink, seconds):
    """MB/s arriving at the target over `seconds`, after WARMUP_S of the same transfer."""
    bulk = Bulk(sink_public)
    try:
        time.sleep(WARMUP_S)
        c0, t0 = sink.count(), time.perf_counter()
        time.sleep(seconds)
        return (sink.count() - c0) / (time.perf_counter() - t0) / 1e6
    finally:
        bulk.close()


def echo_times(sock, count, stop=None):
    out = []
    for _ in range(count):
        if stop is not None and stop.is_set():
            break
        t0 = time.perf_counter()
        sock.sendall(b"p")
        if sock.recv(1) != b"p":
            raise RuntimeError("echo lost")
        out.append(time.perf_counter() - t0)
    return out


def pingpong(public, count):
    s = tb.echo_once(public)
    try:
        return echo_times(s, count)
    finally:
        s.close()


def p99_under_bulk(public, sink_public, seconds):
    """p99 of echo times on one connection while another sends bulk towards a target."""
    bulk = Bulk(sink_public)
    s = tb.echo_once(public)
    try:
        time.sleep(WARMUP_S)  # let the bulk transfer fill the path
        samples, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            samples += echo_times(s, 1)
    finally:
        s.close()
        bulk.close()
    return tb.pct(samples, 99), len(samples)


def stalled_rss(pid, stalled_port, stall_target, budget_s=60):
    """Client RSS growth (KiB) once 100 connections to a target that stopped reading have
    written all they could: until for 3 s neither a public socket took more nor the
    client's RSS grew."""
    before = tb.rss_kib(pid)
    socks = []
    try:
        for _ in range(STALLED_CONNS):
            s = socket.create_connection(("127.0.0.1", stalled_port), timeout=30)
            s.setblocking(False)
            socks.append(s)
        block = b"s" * (256 << 10)
        last, deadline, peak = time.monotonic(), time.monotonic() + budget_s, before
        while time.monotonic() - last < 3 and time.monotonic() < deadline:
            moved = False
            for s in socks:
                try:
                    if s.send(block) > 0:
                        moved = True
                except (BlockingIOError, InterruptedError):
                    pass
            rss = tb.rss_kib(pid)
            if moved or rss > peak:
                last, peak = time.monotonic(), max(peak, rss)
            else:
                time.sleep(0.05)
        after = tb.rss_kib(pid)
    finally:
        for s in socks:
            s.close()
        stall_target.drop()
    return after - before


def measure_cell(procs, tmp, args, ctx, rtt, link, client_name):
    tag = "%s-%d-%d" % (client_name, rtt, link)
    if client_name == "quillmoth":
        relay, addr = start_relay(procs, tmp, args.build, "relay-" + tag, "connect", rtt, link)
        client, ports, start = start_quillmoth(procs, tmp, args.build, ctx["info"], addr, ctx, tag)
    else:
        relay, addr = start_relay(procs, tmp, args.build, "relay-" + tag, "forward", rtt, link,
                                  "127.0.0.1:%d" % ctx["sshd_port"])
        client, ports, start = start_openssh(procs, tmp, addr, ctx["key"], ctx, tag)
    r = {"client": client_name, "rtt_ms": rtt, "link_MBps": link, "start_s": start, "start_rtts": start / (rtt / 1e3)}
    try:
        r["pub_to_tgt_MBps"] = max(timed_upload(ports["sink"], ctx["sink"], args.seconds) for _ in range(args.runs))
        r["tgt_to_pub_MBps"] = max(timed_download(ports["public"], args.seconds, link) for _ in range(args.runs))
        pp = pingpong(ports["public"], args.pings)
        r["pingpong_added_ms"] = statistics.median(pp) * 1e3 - rtt
        p99, r["p99_samples"] = p99_under_bulk(ports["public"], ports["sink"], args.seconds)
        r["p99_under_bulk_ms"] = p99 * 1e3
        if (rtt, link) in args.rss_cells:
            r["rss_stalled_KiB"] = stalled_rss(client.pid, ports["stalled"], ctx["stall"])
        if client.poll() is not None:
            raise RuntimeError(client_name + " exited during the run")
    finally:
        procs.stop(client)
        procs.stop(relay)
    return r


def fmt(v, spec):
    return "-" if v is None else spec % v


def print_table(rows):
    head = ("RTT ms", "link", "client", "pub->tgt", "% link", "tgt->pub", "start s", "(RTs)", "pingpong +ms",
            "p99 bulk ms", "RSS stalled MiB")
    print("%6s %5s %-9s %9s %6s %9s %8s %6s %12s %11s %15s" % head)
    for r in rows:
        rss = r.get("rss_stalled_KiB")
        print("%6d %5d %-9s %9.1f %5.0f%% %9.1f %8.2f %6.1f %12.2f %11.1f %15s" % (
            r["rtt_ms"], r["link_MBps"], r["client"], r["pub_to_tgt_MBps"], 100 * r["pub_to_tgt_MBps"] / r["link_MBps"],
            r["tgt_to_pub_MBps"], r["start_s"], r["start_rtts"], r["pingpong_added_ms"], r["p99_under_bulk_ms"],
            fmt(None if rss is None else rss / 1024, "%.1f")))
    by = {(r["rtt_ms"], r["link_MBps"], r["client"]): r for r in rows}
    for (rtt, link, c), r in sorted(by.items()):
        o = by.get((rtt, link, "openssh"))
        if c == "quillmoth" and o:
            print("  %d ms, %d MB/s: quillmoth/OpenSSH pub->tgt %.2fx, tgt->pub %.2fx" % (
                rtt, link, r["pub_to_tgt_MBps"] / o["pub_to_tgt_MBps"], r["tgt_to_pub_MBps"] / o["tgt_to_pub_MBps"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(tb.ROOT, "build"))
    ap.add_argument("--quick", action="store_true", help="fewer cells (2/100/200 ms at 50 MB/s), shorter runs")
    ap.add_argument("--rtts", default="2,50,100,200", help="round trips in ms")
    ap.add_argument("--links", default="50,200", help="link rates in MB/s each way")
    ap.add_argument("--seconds", type=float, default=4, help="seconds each figure is measured over")
    ap.add_argument("--runs", type=int, default=2, help="transfers per direction (best is shown)")
    ap.add_argument("--pings", type=int, default=20)
    ap.add_argument("--only", choices=("quillmoth", "openssh"))
    args = ap.parse_args()
    rtts = [int(x) for x in args.rtts.split(",") if x]
    links = [int(x) for x in args.links.split(",") if x]
    if args.quick:
        rtts, links, args.seconds, args.runs, args.pings = [2, 100, 200], [50], 2, 1, 10
    args.rss_cells = {(100, link) for link in links[:1]} if args.quick else {(100, link) for link in links}
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

    tmp = tempfile.mkdtemp(prefix="qm-wan-bench-")
    procs = tb.Procs()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    rows = []
    try:
        port_file = os.path.join(tmp, "target.port")
        procs.start([sys.executable, os.path.join(HERE, "tunnel_bench.py"), "--target", port_file],
                    os.path.join(tmp, "target.log"))
        ctx = {"target_port": int(tb.wait_until(lambda: os.path.exists(port_file) and open(port_file).read(), 10,
                                                "the target")),
               "stall": StallTarget(), "sink": SinkTarget()}
        clients = [c for c in ("quillmoth", "openssh") if args.only in (None, c)]
        if "quillmoth" in clients:
            state = os.path.join(tmp, "service")
            os.mkdir(state)
            env = dict(os.environ)
            env.setdefault("GOMAXPROCS", "1")
            svc_log = os.path.join(tmp, "service.log")
            svc = procs.start([os.path.join(args.build, "bin", "localservice"), "-state", state,
                               "-tunnel", "bench:tun", "-ssh-ciphers", tb.CIPHER], svc_log, env=env)
            info_path = os.path.join(state, "service.json")
            tb.wait_until(lambda: os.path.exists(info_path) or svc.poll() is not None, 60, "service.json")
            if svc.poll() is not None:
                raise RuntimeError("local service failed: " + open(svc_log).read())
            with open(info_path) as f:
                ctx["info"] = json.load(f)
        if "openssh" in clients:
            _, ctx["sshd_port"], ctx["key"] = start_sshd(procs, tmp)
        print("machine: %d CPUs, %s; %s" % (os.cpu_count(), os.uname().release,
                                            os.environ.get("QM_DRIVER") or "driver of " + args.build), flush=True)
        for rtt in rtts:
            for link in links:
                for c in clients:
                    rows.append(measure_cell(procs, tmp, args, ctx, rtt, link, c))
                    print("  measured %s" % json.dumps(rows[-1]), file=sys.stderr, flush=True)
        print_table(rows)
        print(json.dumps({"bench": "wan", "quick": args.quick, "rows": rows}))
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
