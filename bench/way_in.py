#!/usr/bin/env python3
"""Round trips from start to serving, through a long path: the local service's tunnel
server behind the path relay (an HTTP CONNECT proxy that holds each byte rtt/2 each
way), the benchmark driver (tunnel client without the gateway) run with --proxy. The
time from the driver's start to its "Latency:" line, less the same on loopback, over
the round trip, is the number of round trips the way in takes; the client's own count
("Connected in ...", when the driver is new enough to log it) is printed beside it.
Then the service drops the WebSocket and the reconnect is timed the same way (from
the client's own figure).

    python3 bench/way_in.py --build build [--rtt 100] [--runs 3] [--driver PATH]
                            [--service-flags "-tls12"]
"""
import argparse
import json
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

CONNECTED = re.compile(r"Connected in (\d+)ms \((.*)\)")
UID, TID = "user-1", "tunnel-1"


def one_run(h, relay_mod, service, driver, rtt, reconnect):
    relay = relay_mod.PathRelay(mode="connect", rtt_ms=rtt)
    try:
        args = [driver, "--server", service["tunnel_url"], "--auth", "%s:%s" % (UID, TID), "--ca", service.ca_file,
                "--remote", "R:0.0.0.0:%d:127.0.0.1:9" % h.free_port(), "--proxy", relay.proxy_url, "-v",
                "--max-retry-interval", "1s", "--max-retry-count", "-1"]
        began = time.monotonic()
        p = h.LoggedProcess(args)
        try:
            p.wait_line("Latency: ", timeout=60)
            start = time.monotonic() - began
            again = None
            if reconnect:
                service.control("/drop", {"what": "websocket"})
                p.wait_line("Latency: ", count=2, timeout=60)
            counts = [m.groups() for m in (CONNECTED.search(l) for l in p.log()) if m]
            one_run.stages = [l for l in p.log() if " done in " in l]
            if reconnect and len(counts) >= 2:
                again = int(counts[1][0]) / 1000.0
            return start, again, counts
        finally:
            p.stop()
    finally:
        relay.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--driver", default=None)
    ap.add_argument("--rtt", type=float, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--service-flags", default="")
    a = ap.parse_args()
    os.environ.setdefault("QUILLMOTH_BUILD_DIR", os.path.abspath(a.build))
    import harness as h  # noqa: E402  (after the build directory is known)
    import path_relay as relay_mod  # noqa: E402
    driver = a.driver or h.DRIVER
    service = h.LocalService("-tunnel", "%s:%s" % (UID, TID), *a.service_flags.split())
    try:
        base = statistics.median(one_run(h, relay_mod, service, driver, 0, False)[0] for _ in range(a.runs))
        starts, agains, counts = [], [], None
        for _ in range(a.runs):
            s, r, counts = one_run(h, relay_mod, service, driver, a.rtt, True)
            starts.append(s)
            if r is not None:
                agains.append(r)
        rtt_s = a.rtt / 1000.0
        out = {"rtt_ms": a.rtt, "loopback_start_s": round(base, 3), "start_s": round(statistics.median(starts), 3),
               "start_round_trips": round((statistics.median(starts) - base) / rtt_s, 2),
               "client_counts": [" ".join(c) for c in counts or []]}
        if agains:
            out["reconnect_s"] = round(statistics.median(agains), 3)
            out["reconnect_round_trips"] = round(statistics.median(agains) / rtt_s, 2)
        print("start to serving at %g ms: %.3f s (loopback %.3f s) = %.2f round trips" %
              (a.rtt, out["start_s"], base, out["start_round_trips"]))
        if agains:
            print("reconnect: %.3f s = %.2f round trips" % (out["reconnect_s"], out["reconnect_round_trips"]))
        for line in getattr(one_run, "stages", []):
            print(line)
        for c in out["client_counts"]:
            print("client: Connected in %sms (%s)" % tuple(c.split(" ", 1)))
        print(json.dumps(out))
    finally:
        service.stop()


if __name__ == "__main__":
    main()
