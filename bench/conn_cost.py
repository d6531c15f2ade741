#!/usr/bin/env python3
"""What one public connection costs: CPU per connection of the client and of the
server side, quillmoth (benchmark driver and local service, as bench/tunnel_bench.py
sets them up) next to OpenSSH (`ssh -tt -R` against a private sshd), over N
connections in sequence, each connect + 1-byte echo + close. The tunnels take turns
sample by sample, so a machine whose speed drifts treats them alike. CPU comes from
/proc (clock ticks), so N should be a few hundred at least.

With --syscalls, one more pass per tunnel under `strace -c -f` gives the system calls
per connection of the client and of the server side, by call.

With --setup (perf, as root), one more pass records the scheduler's switches on every
CPU and gives, per tunnel, the CPU time each party spends inside a connection's
set-up, from the public end's connect until its echo is back: where the added latency
goes, party by party, without slowing any of them down by tracing their system calls.

    python3 bench/conn_cost.py --build build [--conns 500] [--syscalls] [--setup]
                               [--modes quillmoth,qm-whole,qm-plain]

quillmoth is measured against each service mode (see tunnel_bench.py).
"""
import argparse
import bisect
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402


def one_connection(port):
    tb.echo_once(port).close()


def syscalls_per_conn(pid, public, n, out):
    """System calls per connection of `pid` and of the processes below it (with their
    threads, and the children they start), by call."""
    attach = [arg for p in tb.tree_pids(pid) for arg in ("-p", str(p))]
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out] + attach, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached before the first connection
    for _ in range(n):
        one_connection(public)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3]) / n
    return calls


def setup_oncpu(tunnels, target_pid, n, out):
    """By tunnel: the median set-up time and the mean CPU microseconds of each party
    inside a set-up: the windows come from this process's clock, the CPU time from the
    scheduler's switches (perf on CLOCK_MONOTONIC, the same clock)."""
    parties = {}
    for name, (client, _, server) in tunnels.items():
        parties[name] = [("client", {client.pid}), ("server", set(tb.tree_pids(server.pid))),
                         ("target", {target_pid}), ("public end", {os.getpid()})]
    recorder = subprocess.Popen(["perf", "record", "-a", "-k", "CLOCK_MONOTONIC", "-e", "sched:sched_switch", "-o",
                                 out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # recording before the first connection
    windows = []
    for _ in range(n):
        for name, (_, public, _) in tunnels.items():
            t0 = time.monotonic()
            s = tb.echo_once(public)
            windows.append((t0, time.monotonic(), name))
            s.close()
            time.sleep(0.005)  # the close is done before the next set-up begins
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
    script = subprocess.run(["perf", "script", "-i", out, "-F", "pid,tid,cpu,time"], capture_output=True, text=True,
                            check=True).stdout
    starts = [w[0] for w in windows]
    spent = [collections.Counter() for _ in windows]
    last_switch = {}  # cpu -> time of its last switch
    for line in script.splitlines():
        # Each switch ends the time slice of the process it switches away from.
        m = re.match(r"\s*(\d+)/\d+\s+\[(\d+)\]\s+([\d.]+):", line)
        if not m:
            continue
        pid, cpu, t = int(m.group(1)), int(m.group(2)), float(m.group(3))
        since = last_switch.get(cpu)
        last_switch[cpu] = t
        if since is None or pid == 0:
            continue
        k = bisect.bisect_right(starts, t) - 1
        while k >= 0 and windows[k][1] >= since:
            t0, t1, name = windows[k]
            overlap = min(t, t1) - max(since, t0)
            if overlap > 0:
                spent[k][next((p for p, pids in parties[name] if pid in pids), "other")] += overlap
            k -= 1
    rows = {}
    for name in tunnels:
        ks = [k for k, w in enumerate(windows) if w[2] == name]
        rows[name] = {"set-up": tb.pct([windows[k][1] - windows[k][0] for k in ks], 50) * 1e6}
        for party in ("client", "server", "target", "public end", "other"):
            rows[name][party] = sum(spent[k][party] for k in ks) / len(ks) * 1e6
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(tb.ROOT, "build"))
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--syscalls", action="store_true", help="also count system calls per connection (strace)")
    ap.add_argument("--setup", action="store_true", help="also split each set-up's time by party (perf, as root)")
    ap.add_argument("--modes", default=",".join(tb.DEFAULT_MODES), help="service modes to measure quillmoth against")
    args = ap.parse_args()
    args.modes = [m for m in args.modes.split(",") if m]

    tmp = tempfile.mkdtemp(prefix="qm-conn-cost-")
    procs = tb.Procs()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    try:
        port_file = os.path.join(tmp, "target.port")
        target = procs.start([sys.executable, os.path.join(tb.HERE, "tunnel_bench.py"), "--target", port_file],
                             os.path.join(tmp, "target.log"))
        target_port = int(tb.wait_until(lambda: os.path.exists(port_file) and open(port_file).read(), 10,
                                        "the target"))
        tunnels = {mode: tb.start_quillmoth(procs, tmp, args.build, target_port, mode) for mode in args.modes}
        tunnels["openssh -tt"] = tb.start_openssh(procs, tmp, target_port, tty=True)
        for _, public, _ in tunnels.values():
            for _ in range(20):
                one_connection(public)

        def cpu(name):
            client, _, server = tunnels[name]
            return tb.cpu_seconds(client.pid), tb.tree_cpu_seconds(server.pid)

        before = {name: cpu(name) for name in tunnels}
        for _ in range(args.conns):
            for _, public, _ in tunnels.values():
                one_connection(public)
        after = {name: cpu(name) for name in tunnels}

        print("%d connections each (connect + 1-byte echo + close), CPU from /proc" % args.conns)
        print("%-12s %22s %22s" % ("", "client us/connection", "server us/connection"))
        for name in tunnels:
            c = (after[name][0] - before[name][0]) / args.conns * 1e6
            s = (after[name][1] - before[name][1]) / args.conns * 1e6
            print("%-12s %22.0f %22.0f" % (name, c, s))

        if args.syscalls:
            n = min(args.conns, 200)
            for name, (client, public, server) in tunnels.items():
                for side, pid in (("client", client.pid), ("server", server.pid)):
                    calls = syscalls_per_conn(pid, public, n, os.path.join(tmp, "strace.%d" % pid))
                    top = sorted(calls.items(), key=lambda kv: -kv[1])
                    print("%s %s: %.1f system calls per connection: %s" % (
                        name, side, sum(calls.values()),
                        ", ".join("%s %.1f" % kv for kv in top if kv[1] >= 0.5)))

        if args.setup:
            n = min(args.conns, 300)
            rows = setup_oncpu(tunnels, target.pid, n, os.path.join(tmp, "sched.data"))
            parties = ("client", "server", "target", "public end", "other")
            print("set-up of a connection (connect until the echo is back), us: median of %d, and the "
                  "mean CPU time of each party inside it (perf)" % n)
            print("%-12s %8s" % ("", "set-up") + "".join("%12s" % p for p in parties))
            for name, row in rows.items():
                print("%-12s %8.0f" % (name, row["set-up"]) + "".join("%12.0f" % row[p] for p in parties))
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
