#!/usr/bin/env python3
"""What one public connection costs: CPU per connection of the client and of the
server side, quillmoth (benchmark driver and local service, as bench/tunnel_bench.py
sets them up) next to OpenSSH (`ssh -tt -R` against a private sshd), over N
connections in sequence, each connect + 1-byte echo + close. The tunnels take turns
sample by sample, so a machine whose speed drifts treats them alike. CPU comes from
/proc (clock ticks), so N should be a few hundred at least.

With --syscalls, one more pass per tunnel under `strace -c -f` gives the system calls
per connection of the client and of the server side, by call.

    python3 bench/conn_cost.py --build build [--conns 500] [--syscalls]
"""
import argparse
import os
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(tb.ROOT, "build"))
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--syscalls", action="store_true", help="also count system calls per connection (strace)")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="qm-conn-cost-")
    procs = tb.Procs()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    try:
        port_file = os.path.join(tmp, "target.port")
        procs.start([sys.executable, os.path.join(tb.HERE, "tunnel_bench.py"), "--target", port_file],
                    os.path.join(tmp, "target.log"))
        target_port = int(tb.wait_until(lambda: os.path.exists(port_file) and open(port_file).read(), 10,
                                        "the target"))
        tunnels = {"quillmoth": tb.start_quillmoth(procs, tmp, args.build, target_port),
                   "openssh -tt": tb.start_openssh(procs, tmp, target_port, tty=True)}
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
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
