#!/usr/bin/env python3
"""Where the client's CPU goes, per direction, through one public connection.

For each direction (download: target -> public, upload: public -> target) and each
service mode (tuned "quillmoth", "qm-whole", "qm-plain"; see tunnel_bench.py) it
runs two transfers through the
benchmark driver and the local service, as bench/tunnel_bench.py sets them up:
one under `strace -c -f` (system calls per GB, by call), one under `perf record`
(share of samples by shared object: kernel, libcrypto (both encryptions), libssl,
libc (copies, system-call wrappers), the program itself).

    python3 bench/cpu_profile.py --build build [--size-mb 400] [--only down|up]
                                 [--modes quillmoth,qm-whole,qm-plain] [--rate MB/s]

Needs strace and perf (Debian: strace, linux-perf).
"""
import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_bench as tb  # noqa: E402


RATE = 0  # bytes/s of paced transfers (--rate), 0 = full speed


def transfer(direction, public, n):
    return (tb.download if direction == "down" else tb.upload)(public, n, RATE)


def traced(cmd_prefix, pid, out, direction, public, n):
    """Runs one transfer with a tracer attached to the client; the tracer's output file."""
    tracer = subprocess.Popen(cmd_prefix + ["-p", str(pid), "-o", out], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached before the first byte
    c0 = tb.cpu_seconds(pid)
    transfer(direction, public, n)
    c1 = tb.cpu_seconds(pid)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    return out, c1 - c0


def syscalls_per_gb(path, n):
    calls = {}
    for line in open(path):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1)) * 1e9 / n
    return calls


def perf_shares(path):
    out = subprocess.run(["perf", "report", "-i", path, "--no-children", "--sort", "dso", "-g", "none",
                          "--stdio"], capture_output=True, text=True).stdout
    shares = collections.OrderedDict()
    for line in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
        if m:
            shares[m.group(2)] = float(m.group(1))
    return shares


def profile(build, mode, direction, n, tmp):
    tmp = tempfile.mkdtemp(dir=tmp)  # each run's own service state
    procs = tb.Procs()
    try:
        pf = os.path.join(tmp, "target.port")
        procs.start([sys.executable, os.path.join(os.path.dirname(__file__), "tunnel_bench.py"), "--target", pf],
                    os.path.join(tmp, "target.log"))
        port = int(tb.wait_until(lambda: os.path.exists(pf) and open(pf).read(), 10, "the target"))
        client, public = tb.start_quillmoth(procs, tmp, build, port, mode)[:2]
        transfer(direction, public, 10 * 1000 * 1000)  # warm up
        sc, _ = traced(["strace", "-c", "-f"], client.pid, os.path.join(tmp, "strace.txt"), direction, public, n)
        pd, cpu = traced(["perf", "record", "-g"], client.pid, os.path.join(tmp, "perf.data"), direction, public, n)
        return syscalls_per_gb(sc, n), perf_shares(pd), cpu * 1e9 / n
    finally:
        procs.stop_all()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--size-mb", type=int, default=400)
    ap.add_argument("--only", choices=["down", "up"])
    ap.add_argument("--modes", default=",".join(tb.DEFAULT_MODES))
    ap.add_argument("--rate", type=int, default=0, help="pace the sender to this many MB/s")
    args = ap.parse_args()
    global RATE
    RATE = args.rate * 1000 * 1000
    for tool in ("strace", "perf"):
        if not shutil.which(tool):
            sys.exit("cpu_profile: %s is not installed" % tool)
    n = args.size_mb * 1000 * 1000
    with tempfile.TemporaryDirectory(prefix="qm-profile-") as tmp:
        for direction in ([args.only] if args.only else ["down", "up"]):
            for mode in args.modes.split(","):
                calls, shares, cpu = profile(args.build, mode, direction, n, tmp)
                print("%s (%s)%s, service mode %s; client CPU under perf %.2f s/GB" % (
                    "download" if direction == "down" else "upload",
                    "target -> public" if direction == "down" else "public -> target",
                    " @%d MB/s" % args.rate if args.rate else "", mode, cpu))
                top = sorted(calls.items(), key=lambda kv: -kv[1])[:5]
                print("  system calls per GB: %d in all; %s" % (
                    sum(calls.values()), ", ".join("%s %d" % (k, v) for k, v in top)))
                print("  CPU samples by object: %s" % ", ".join(
                    "%s %.1f%%" % (os.path.basename(k).strip("[]"), v) for k, v in list(shares.items())[:6]))


if __name__ == "__main__":
    main()
