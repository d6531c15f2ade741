"""A long network path on loopback for tests and benches: the path relay (tests/path_relay)
as a plain forwarder or an HTTP CONNECT proxy that delays, paces and black-holes."""
import json
import os
import socket
import subprocess
import tempfile

from harness import BUILD_DIR, SOURCE_DIR, LoggedProcess


def relay_binary():
    binary = os.path.join(BUILD_DIR, "bin", "path_relay")
    if not os.path.exists(binary):  # a tree built without the relay: build it aside
        out = tempfile.mkdtemp(prefix="qm-path-relay-")
        subprocess.run([os.path.join(SOURCE_DIR, "tests", "path_relay", "build.sh"), out], check=True)
        binary = os.path.join(out, "path_relay")
    return binary


class PathRelay:
    """One relay process. `rtt_ms` is the round trip (half of it each way), `rate` bytes
    per second each way (0: unpaced). mode "forward" needs `target` ("host:port" or a port);
    mode "connect" is an HTTP CONNECT proxy (`proxy_url`)."""

    def __init__(self, mode="forward", target=None, rtt_ms=0, rate=0, inflight=0, handshake=True, listen=None):
        args = [relay_binary(), "-mode", mode, "-delay", "%gms" % (rtt_ms / 2.0), "-rate", str(int(rate)),
                "-inflight", str(int(inflight)), "-handshake=%s" % ("true" if handshake else "false")]
        if listen is not None:
            args += ["-listen", listen]  # e.g. "10.1.2.1:0", the far end of a veth
        if target is not None:
            args += ["-target", target if isinstance(target, str) else "127.0.0.1:%d" % target]
        self.proc = LoggedProcess(args)
        line = self.proc.wait_ready(lambda: next((l for l in self.proc.stdout() if l.startswith("{")), None),
                                    timeout=30, what="the path relay's ready line")
        info = json.loads(line)
        self.address = info["listen"]
        self.port = int(self.address.rsplit(":", 1)[1])
        self._control_port = int(info["control"].rsplit(":", 1)[1])
        self.proxy_url = "http://" + self.address

    def control(self, command):
        with socket.create_connection(("127.0.0.1", self._control_port), timeout=10) as s:
            s.sendall(command.encode() + b"\n")
            answer = s.makefile().readline().strip()
        if answer.startswith("error"):
            raise AssertionError("path relay: %s: %s" % (command, answer))
        return answer

    def blackhole(self):
        """Connections open now pass nothing more, both ways; returns how many."""
        return int(self.control("blackhole").split()[1])

    def set_rtt(self, rtt_ms):
        self.control("delay %gms" % (rtt_ms / 2.0))

    def set_rate(self, rate):
        self.control("rate %d" % int(rate))

    def stats(self):
        return json.loads(self.control("stats"))

    def stop(self):
        self.proc.stop()
