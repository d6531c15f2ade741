#!/usr/bin/env python3
"""How soon a tunnel serves again after its path died without anyone being told, and
what an idle tunnel sends, for one or more builds of the tunnel driver (e.g. main's
and this branch's), each against the local service through the path relay:

  silent   the relay black-holes the open connection 1 s after the tunnel came up (the
           keep-alive's worst phase); time from then until the public port answers;
  frozen   the client is stopped (SIGSTOP, as a laptop's sleep looks to it) for 40 s and
           the path dies meanwhile; time from SIGCONT until the public port answers;
  network  the client runs in a network namespace whose address and default route are
           replaced (root only); time from the change until the public port answers;
  idle     bytes through the relay, both ways, while the tunnel is idle, over a shortened
           keep-alive interval (1 s, for --idle-seconds), scaled to the real 25 s
           interval: bytes per idle hour.

The clients run with their real settings (keep-alive every 25 s, the built-in reply
bounds), so the times are what a user sees. It prints the log lines the client wrote
for each case, and, for the current build, `quillmoth status` during a recovery.

    python3 bench/recovery_bench.py --driver before=/path/to/main/build \\
        --driver after=build [--cases silent,frozen,network,idle] [--freeze 40]
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import EchoServer, LocalService, LoggedProcess, driver_args, free_port  # noqa: E402
from path_relay import PathRelay  # noqa: E402

UID, TID = "bench-user", "bench-tunnel"


def serves(port):
    """One echo through the public port, within 1 s."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.settimeout(1)
            s.sendall(b"ping")
            return s.recv(4) == b"ping"
    except OSError:
        return False


def until_serving(port, since, limit=300):
    while time.monotonic() - since < limit:
        if serves(port):
            return time.monotonic() - since
        time.sleep(0.2)
    return float("nan")


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Case:
    def __init__(self, driver, service, echo, relay, wrap=(), keepalive="25s", env=None, target_host="127.0.0.1"):
        self.public = free_port()
        args = driver_args(service, "%s:%s" % (UID, TID),
                           "--remote", "R:0.0.0.0:%d:%s:%d" % (self.public, target_host, echo.port),
                           "--proxy", relay.proxy_url, "--keepalive", keepalive, "--max-retry-count", "-1")
        args[0] = driver
        self.relay = relay
        self.proc = LoggedProcess(list(wrap) + args, env=dict(os.environ, **(env or {})))
        self.proc.wait_line("Latency: ", timeout=60)
        self.up = time.monotonic()
        if not serves(self.public):
            raise SystemExit("the tunnel does not serve:\n" + "\n".join(self.proc.log()))

    def lines(self):
        return [l for l in self.proc.log() if "client" in l]

    def stop(self):
        self.proc.stop()


def status_during_recovery(build, echo):
    """`quillmoth up` with one tunnel through a relay, as a user runs it: the path dies
    and the server refuses the first retry, so that the recovery lasts long enough to
    be seen. Returns the log lines and what `quillmoth status` shows meanwhile."""
    from harness import new_signed_in_home, service_env, signed_in_token
    binary = os.path.join(build, "src", "quillmoth")
    service = LocalService("-user", "alice:pw:alice@example.com")
    relay = PathRelay(mode="connect")
    try:
        home = new_signed_in_home(service, signed_in_token(service))
        env = dict(service_env(service, home), QUILLMOTH_KEEPALIVE_INTERVAL="2s")
        path = os.path.join(home, "tunnels.toml")
        with open(path, "w") as f:
            f.write('[[tunnel]]\nname = "web"\ntype = "tcp"\ntargetport = %d\nproxy = "%s"\n' % (echo.port, relay.proxy_url))
        p = LoggedProcess([binary, "up", "--config", path], env=env)
        p.wait_line("web: client: Latency: ", timeout=60)
        service.control("/fault", {"refuse-config": "maintenance"})
        relay.blackhole()
        p.wait_line("web: client: Retrying in ", timeout=60)
        status = subprocess.run([binary, "status"], env=env, capture_output=True, text=True, timeout=20)
        service.control("/fault", {"refuse-config": ""})
        lines = [l for l in p.log() if "web: client" in l]
        p.stop()
        return lines, status.stdout + status.stderr
    finally:
        relay.stop()
        service.stop()


def run(name, build, cases, service, echo, freeze, idle_seconds):
    driver = os.path.join(build, "tests", "e2e", "qm_tunnel_driver")
    results = {}
    if "silent" in cases:
        relay = PathRelay(mode="connect")
        c = Case(driver, service, echo, relay)
        time.sleep(1)
        t0 = time.monotonic()
        relay.blackhole()
        results["silent"] = until_serving(c.public, t0)
        results["silent_log"] = c.lines()[-6:]
        c.stop()
        relay.stop()
    if "frozen" in cases:
        relay = PathRelay(mode="connect")
        c = Case(driver, service, echo, relay)
        c.proc.signal(signal.SIGSTOP)
        relay.blackhole()
        time.sleep(freeze)
        c.proc.signal(signal.SIGCONT)
        t0 = time.monotonic()
        results["frozen"] = until_serving(c.public, t0)
        results["frozen_log"] = c.lines()[-6:]
        c.stop()
        relay.stop()
    if "network" in cases and os.geteuid() == 0:
        ns, host_if, ns_if, net = "qm-bench-%d" % os.getpid(), "qmbh%d" % (os.getpid() % 9999), "qmbn%d" % (os.getpid() % 9999), "10.78.1"
        try:
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "add", host_if, "type", "veth", "peer", "name", ns_if, "netns", ns)
            sh("ip", "addr", "add", net + ".1/24", "dev", host_if)
            sh("ip", "link", "set", host_if, "up")
            for cmd in (("ip", "link", "set", "lo", "up"), ("ip", "link", "set", ns_if, "up"),
                        ("ip", "addr", "add", net + ".2/24", "dev", ns_if),
                        ("ip", "route", "add", "default", "via", net + ".1")):
                sh("ip", "netns", "exec", ns, *cmd)
            relay = PathRelay(mode="connect", listen=net + ".1:0")
            target = EchoServer(host=net + ".1")
            c = Case(driver, service, target, relay, wrap=("ip", "netns", "exec", ns), target_host=net + ".1")
            t0 = time.monotonic()
            for cmd in (("ip", "addr", "del", net + ".2/24", "dev", ns_if), ("ip", "addr", "add", net + ".3/24", "dev", ns_if),
                        ("ip", "route", "replace", "default", "via", net + ".1")):
                sh("ip", "netns", "exec", ns, *cmd)
            results["network"] = until_serving(c.public, t0)
            results["network_log"] = c.lines()[-6:]
            c.stop()
            relay.stop()
            target.close()
        finally:
            subprocess.run(["ip", "link", "del", host_if], capture_output=True)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    if "idle" in cases:
        relay = PathRelay(mode="connect")
        c = Case(driver, service, echo, relay, keepalive="1s")
        # The pings go 1 s, 2 s, ... after the tunnel came up: read the counts halfway
        # between two of them, so that the window holds exactly idle_seconds exchanges.
        up = c.up
        time.sleep(max(0, up + 2.5 - time.monotonic()))
        before = relay.stats()
        time.sleep(max(0, up + 2.5 + idle_seconds - time.monotonic()))
        after = relay.stats()
        moved = (after["up_bytes"] - before["up_bytes"]) + (after["down_bytes"] - before["down_bytes"])
        per_ping = moved / idle_seconds  # one keep-alive a second
        results["idle_per_ping"] = per_ping
        results["idle_per_hour"] = per_ping * 3600 / 25
        c.stop()
        relay.stop()
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--driver", action="append", required=True, help="NAME=BUILD_DIR")
    ap.add_argument("--cases", default="silent,frozen,network,idle")
    ap.add_argument("--freeze", type=float, default=40)
    ap.add_argument("--idle-seconds", type=int, default=30)
    ap.add_argument("--status", metavar="BUILD_DIR", help="also show `quillmoth status` during a recovery with this build")
    a = ap.parse_args()
    cases = a.cases.split(",")
    service = LocalService("-tunnel", "%s:%s" % (UID, TID))
    echo = EchoServer()
    table = []
    try:
        for spec in a.driver:
            name, build = spec.split("=", 1)
            r = run(name, build, cases, service, echo, a.freeze, a.idle_seconds)
            table.append((name, r))
            for case in ("silent", "frozen", "network"):
                if case + "_log" in r:
                    print("--- %s, %s: the client's last lines" % (name, case))
                    print("\n".join("    " + l for l in r[case + "_log"]))
        if a.status:
            lines, status = status_during_recovery(a.status, echo)
            print("--- quillmoth up: the tunnel's lines, then `quillmoth status` while it waits to retry")
            print("\n".join("    " + l for l in lines))
            print("\n".join("    " + l for l in status.splitlines()))
    finally:
        echo.close()
        service.stop()
    print()
    print("%-8s %14s %14s %14s %12s %16s" % ("build", "silent death", "frozen %gs" % a.freeze, "addr+route",
                                           "idle B/ping", "idle B/hour@25s"))
    for name, r in table:
        def f(k):
            return "%13.1fs" % r[k] if k in r else "%14s" % "-"
        print("%-8s %s %s %s %12s %16s" % (name, f("silent"), f("frozen"), f("network"),
                                         "%.0f" % r["idle_per_ping"] if "idle_per_ping" in r else "-",
                                         "%.0f" % r["idle_per_hour"] if "idle_per_hour" in r else "-"))


if __name__ == "__main__":
    sys.exit(main())
