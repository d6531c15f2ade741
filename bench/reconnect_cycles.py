#!/usr/bin/env python3
"""Reconnect cycles on loopback: the tunnel driver against the local service over wss;
each cycle the service drops the client's WebSocket, a SIGHUP ends the client's 1 s
back-off wait as soon as it begins, and the client connects again. Prints the client's
open descriptors, RSS, live tasks (its SIGUSR2 report) and heap in use at the start,
every N cycles and at the end, so that a leak per reconnect shows as a steady climb.

    bench/reconnect_cycles.sh [--cycles 1000] [--every 100] [--connected-ms 0] [--transfers 0]

--connected-ms keeps each connection that long before the drop; --transfers runs that
many download/upload workers through the tunnel the whole time (every completed
transfer is checked). Every process started here is stopped by its PID at the end.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from fault_support import Figures, TransferLoad, channels_settled, data_server, reconnect_cycle  # noqa: E402
from harness import LocalService, LoggedProcess, driver_args, free_port, wait_for  # noqa: E402

UID, TID = "bench-user", "bench-tunnel"


def row(label, cycle, started, figures):
    print("%-8s %6d %8.1f %5d %9d %6d %12s" % (label, cycle, time.monotonic() - started, figures.fds, figures.rss,
                                              figures.tasks, figures.heap), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=1000)
    ap.add_argument("--every", type=int, default=100)
    ap.add_argument("--connected-ms", type=int, default=0)
    ap.add_argument("--transfers", type=int, default=0)
    a = ap.parse_args()

    service = LocalService("-tunnel", "%s:%s" % (UID, TID))
    target = data_server()
    client = load = None
    try:
        public = free_port()
        client = LoggedProcess(driver_args(service, "%s:%s" % (UID, TID), "-v",
                                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (public, target.port),
                                           "--max-retry-interval", "1s", "--max-retry-count", "-1"))
        client.wait_line("Latency: ")
        if a.transfers:
            load = TransferLoad(public, workers=a.transfers)
            load.start()
            load.wait_completed(a.transfers)
        print("%-8s %6s %8s %5s %9s %6s %12s" % ("", "cycle", "seconds", "fds", "RSS KiB", "tasks", "heap in use"))
        started = time.monotonic()
        row("start", 0, started, Figures(client))
        hups = 0
        for cycle in range(1, a.cycles + 1):
            if a.connected_ms:
                time.sleep(a.connected_ms / 1000)
            hups += reconnect_cycle(service, client)
            if cycle % a.every == 0 and cycle != a.cycles:
                row("", cycle, started, Figures(client))
        if load:
            load.stop()
            wait_for(lambda: channels_settled(client), 60, what="channels to close")
        row("end", a.cycles, started, Figures(client))
        print("%d cycles, %d back-off waits cut short by SIGHUP, %.1f s" % (a.cycles, hups, time.monotonic() - started))
        if load:
            print(load.summary())
            if load.wrong:
                print("WRONG BYTES:\n" + "\n".join(load.wrong[:20]))
                return 1
        return 0
    finally:
        if load:
            load.stopping.set()
        if client:
            client.stop()
        target.close()
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
