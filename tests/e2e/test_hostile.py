"""A tunnel server that turns hostile: channels to targets nobody published, floods of
channel opens and of requests whose answers it never reads, UDP records naming more
sources than anyone should keep a socket for, absurd record type definitions, answers
for addresses the client never heard from, and an identity provider that redirects.
The client refuses what it must, stays within its descriptor and memory caps, stays
alive, and keeps serving its published target."""
import base64
import json
import os
import socket
import threading
import unittest
import urllib.request

from fault_support import (AccountCase, fd_count, note, run_account_step, sanitized_build,
                           write_expired_credentials)
from harness import (ServiceCase, TCPWitness, UDPWitness, driver_args, echo_roundtrip,
                     free_port, wait_for)

UID, TID = "user-h", "tunnel-h"
# What a loaded 2-core machine may add to a deadline of the client before it shows.
SLACK = 5.0
DENIED = "Denied outbound connection"
WAITING = "Too many connections waiting for their target"
# The client's bounds this file leans on.
MAX_WAITING = 256        # channels accepted but not yet connected to their target
DIAL_TIMEOUT = 30        # seconds a TCP dial may take
MAX_UDP_SOCKETS = 100    # sockets of one UDP exit
MAX_TYPE_FIELDS = 1024   # fields of one record type

# Caps on the client process. An idle client holds about 10 descriptors (standard
# streams, the event loop's, the WebSocket, a public connection now and then); 32 leaves
# room for a reconnect and the test's own connections in flight. A row adds what the
# client may hold by design: a socket per channel waiting for its target, a socket per
# source of a UDP exit. Idle, the client's resident set is about 12 MiB; by design a row
# adds at most 256 windows of 64 KiB (16 MiB) of data waiting for targets, or 8 MiB of
# output waiting to be written. The peak must stay under 128 MiB: room for the
# allocator, far below what any unbounded queue reaches here (50,000 channel windows,
# 100,000 sockets, or a million unread answers).
FD_BASE = 32
RSS_CAP_KIB = 128 * 1024


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def control(service, path, body, timeout=150):
    """A control API call that may take as long as the hostile act it starts."""
    req = urllib.request.Request(service["control_url"].rstrip("/") + path, data=json.dumps(body).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.load(r)


def tail(proc, n=40):
    return "\nclient log (last %d lines):\n%s" % (n, "\n".join(proc.log()[-n:]))


class FDSampler:
    """The most descriptors the process held while the sampler ran."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = fd_count(pid)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.01):
            try:
                self.peak = max(self.peak, fd_count(self.pid))
            except OSError:  # the process has gone; the row says so
                return

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        return self.peak


class BlackHole:
    """A loopback TCP port where connects hang: a listener that never accepts, whose
    accept queue (backlog 0: one connection) is full, so the kernel drops every further
    SYN and the connecting side keeps retrying until it gives up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        wait_for(self._queue_full, 10, what="the black hole's accept queue to fill")

    def _queue_full(self):
        # /proc/net/tcp shows a listener's accept queue length as rx_queue and its
        # backlog as tx_queue; the queue is full once the first exceeds the second.
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, queues = fields[1], fields[3], fields[4]
                if state == "0A" and int(local.split(":")[1], 16) == self.port:
                    tx, rx = (int(x, 16) for x in queues.split(":"))
                    return rx > tx
        return False

    def close(self):
        self.filler.close()
        self.sock.close()


class HostileServer(ServiceCase):
    """One client per row, publishing an echo target and what the row needs; the service
    turns hostile; then the client must be alive, within its caps, and still echo."""

    @classmethod
    def service_args(cls):
        return ("-tunnel", "%s:%s" % (UID, TID))

    def setUp(self):
        self.service.fault(udp_reply_src="")
        self.service.control("/records/clear", {})
        super().setUp()

    def tearDown(self):
        self.service.fault(udp_reply_src="")
        super().tearDown()

    def witness(self, w):
        self.addCleanup(w.close)
        return w

    def client(self, *remotes, keepalive="25s"):
        """The driver publishing the echo target on a public port, plus `remotes`; its
        descriptors are sampled from then on."""
        self.public = free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID), "-v", "--keepalive", keepalive,
                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (self.public, self.echo.port),
                           "--max-retry-interval", "1s", "--max-retry-count", "-1")
        for r in remotes:
            args += ["--remote", r]
        p = self.current = self.spawn(args)
        self.sampler = FDSampler(p.proc.pid)
        self.addCleanup(self.sampler.stop)
        p.wait_line("Latency: ", timeout=60)
        return p

    # --- the rows: each starts its client, turns hostile, checks what is particular to
    # it and returns the client and a last check (or None) -------------------------------

    def denied(self, name, target, extra_witness):
        """A channel to a target no remote publishes is refused with reason 1 and nothing
        is dialled: neither the row's published TCP target (whose port the hostile target
        names) nor a witness at the hostile address sees a connection or a datagram."""
        port = free_port()
        published = self.witness(TCPWitness(port=port))
        witnesses = [published] + ([self.witness(extra_witness(port))] if extra_witness else [])
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (free_port(), port))
        text = target(port, witnesses[-1])
        body = {"count": 2}
        if isinstance(text, bytes):
            body["target_base64"] = base64.b64encode(text).decode()
        else:
            body["target"] = text
        answer = control(self.service, "/open", body)
        self.assertEqual((answer["accepted"], answer["rejected"], answer["messages"], answer["errors"]),
                         (0, {"1": 2}, {DENIED: 2}, 0), "%r%s" % (answer, tail(p)))
        p.wait_line(DENIED)

        def nothing_dialled():
            seen = [(w.port, getattr(w, "accepted", 0) + getattr(w, "datagrams", 0)) for w in witnesses]
            self.assertEqual([n for _, n in seen], [0] * len(seen), "dialled: %r%s" % (seen, tail(p)))
        return p, nothing_dialled

    def flood(self, name):
        """A server that stops reading while it sends want-reply requests of an unknown
        type: the client's answers pile up until it drops the connection, which it then
        opens again."""
        # A keep-alive longer than the flood's bound: only the output cap may end it.
        p = self.client(keepalive="10m")
        answer = control(self.service, "/flood", {"requests": 2000000})
        note("flood: %r" % answer)
        self.assertTrue(answer["closed_by_client"], "the client kept the connection: %r%s" % (answer, tail(p)))
        line = p.wait_line("Connection error: ", timeout=SLACK)
        note("flood: the client said %r" % line)
        self.assertNotIn("keep-alive", line, tail(p))
        p.wait_line("Latency: ", count=2, timeout=30)
        return p, None

    def black_hole(self, name):
        """50,000 channels to a published target whose connects hang, each sent a full
        window of data: the client accepts MAX_WAITING, refuses the rest with reason 4,
        and holds no more than their sockets and windows."""
        hole = self.witness(BlackHole())
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (free_port(), hole.port))
        count = 50000
        # Held past the dial timeout, so that only the client frees the waiting places.
        answer = control(self.service, "/open", {"target": "127.0.0.1:%d" % hole.port, "count": count,
                                                 "fill": True, "hold_ms": (DIAL_TIMEOUT + 15) * 1000})
        note("black hole: %r" % answer)
        self.assertFalse(answer["timed_out"], tail(p))
        if answer["seconds"] < DIAL_TIMEOUT - SLACK:
            # No dial can have given up yet, so no place can have been freed.
            self.assertEqual(answer["accepted"], MAX_WAITING, "%r%s" % (answer, tail(p)))
        else:
            self.assertGreaterEqual(answer["accepted"], MAX_WAITING, "%r%s" % (answer, tail(p)))
        refused = count - answer["accepted"]
        self.assertEqual((answer["errors"], answer["rejected"], answer["messages"]),
                         (0, {"4": refused}, {WAITING: refused}), "%r%s" % (answer, tail(p)))
        p.wait_line("are waiting for their target")
        return p, None

    def udp_sources(self, name):
        """100,000 invented sources on one UDP channel to a published UDP target: the
        client keeps at most MAX_UDP_SOCKETS sockets, closing the least recently used."""
        target = self.witness(UDPWitness())
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d/udp" % (free_port(), target.port))
        answer = control(self.service, "/udp-sources", {"target": "127.0.0.1:%d/udp" % target.port,
                                                        "sources": 100000})
        self.assertLessEqual(self.sampler.peak, FD_BASE + MAX_UDP_SOCKETS, "descriptors%s" % tail(p))
        self.assertEqual((answer["accepted"], answer["sent"]), (True, 100000), "%r%s" % (answer, tail(p)))
        # Sources beyond the cap got sockets of their own in turn, or the row would show
        # only that the client dropped them.
        wait_for(lambda: len(target.senders) > 2 * MAX_UDP_SOCKETS, 30, what="datagrams from many sockets")
        note("udp sources: %d datagrams from %d sockets reached the target" % (target.datagrams, len(target.senders)))
        return p, None

    def typedefs(self, name):
        """Record type definitions with more fields than the decoder takes (each still
        small enough for one record message): the client closes the channel and keeps
        its connection."""
        target = self.witness(UDPWitness())
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d/udp" % (free_port(), target.port))
        for fields in (MAX_TYPE_FIELDS + 1, 20000):
            answer = control(self.service, "/udp-typedef", {"target": "127.0.0.1:%d/udp" % target.port,
                                                            "fields": fields})
            self.assertEqual((answer["accepted"], answer["closed_by_client"], answer["connection_closed"]),
                             (True, True, False), "%d fields: %r%s" % (fields, answer, tail(p)))
        self.assertEqual(p.count("Latency: "), 1, tail(p))
        return p, None

    def udp_listener(self, name):
        """A local UDP listener whose answers name sources that never sent to it: another
        loopback port the test holds, a name of the server's choosing. Neither that port
        nor the true sender gets a datagram; a real exchange works after each."""
        target = self.witness(UDPWitness(echo=True))
        local = free_port()
        p = self.client("127.0.0.1:%d:127.0.0.1:%d/udp" % (local, target.port))
        victim = self.witness(UDPWitness())
        real = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoofed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (real, spoofed):
            self.addCleanup(s.close)
            s.bind(("127.0.0.1", 0))
        real.settimeout(3)
        spoofed.setblocking(False)

        def exchange(payload):
            try:
                real.sendto(payload, ("127.0.0.1", local))
                while real.recvfrom(65535)[0] != payload:  # answers to earlier tries come first
                    pass
                return True
            except OSError:
                return False
        p.wait_ready(lambda: exchange(b"first"), 60, interval=0, what="a first UDP exchange")
        for i, src in enumerate(["127.0.0.1:%d" % victim.port, "evil.invalid:53"]):
            answered = self.service.records()["udp_reply_src_answers"]
            self.service.fault(udp_reply_src=src)
            spoofed.sendto(b"spoofed %d" % i, ("127.0.0.1", local))
            wait_for(lambda: self.service.records()["udp_reply_src_answers"] > answered, 20,
                     what="the service's answer naming %s" % src)
            self.service.fault(udp_reply_src="")
            # The channel keeps its order: once a later answer is through, the client
            # has dealt with the spoofed one.
            p.wait_ready(lambda: exchange(b"after %d" % i), 30, interval=0, what="an exchange after %s" % src)
            self.assertEqual(victim.datagrams, 0, "an answer went to %s%s" % (src, tail(p)))
            with self.assertRaises(BlockingIOError, msg="the true sender got the answer naming %s" % src):
                spoofed.recvfrom(65535)
        return p, None

    ROWS = [
        # name, row, its arguments, descriptors the row may add to FD_BASE
        ("target on another port", denied,
         (lambda port, w: "127.0.0.1:%d" % w.port, lambda port: TCPWitness(port=free_port())), 0),
        ("target on another loopback host, same port", denied,
         (lambda port, w: "127.0.0.2:%d" % port, lambda port: TCPWitness("127.0.0.2", port)), 0),
        ("/udp of the TCP target", denied,
         (lambda port, w: "127.0.0.1:%d/udp" % port, lambda port: UDPWitness(port=port)), 0),
        ("/tls of the TCP target", denied, (lambda port, w: "127.0.0.1:%d/tls" % port, None), 0),
        ("socks without a socks remote", denied, (lambda port, w: "socks", None), 0),
        ("control characters and bytes that are not text", denied,
         (lambda port, w: b"\x1b[2J\x00\xff:80", None), 0),
        ("want-reply requests flooded, answers never read", flood, (), 0),
        ("50,000 channels to a target that never answers", black_hole, (), MAX_WAITING),
        ("100,000 UDP sources", udp_sources, (), MAX_UDP_SOCKETS),
        ("oversized record type definitions", typedefs, (), 0),
        ("UDP answers for sources that never sent", udp_listener, (), 0),
    ]

    def test_hostile_server(self):
        for name, row, args, fd_allowance in self.ROWS:
            with self.subTest(name):
                self.current = None
                try:
                    p, last_check = row(self, name, *args)
                    self.check_client(name, p, fd_allowance)
                    if last_check:
                        last_check()
                except AssertionError as e:
                    if self.current and "client log (last" not in str(e):
                        raise AssertionError(str(e) + tail(self.current)) from None
                    raise
                finally:
                    # Each row's client ends with its row; a failure has shown its log.
                    if self.current:
                        self.current.stop()
                        self.procs.remove(self.current)

    def check_client(self, name, p, fd_allowance):
        """Alive, echoing the published target, within its caps, its log free of
        control characters."""
        payload = b"legitimate: " + name.encode()

        def echoed():
            try:
                return echo_roundtrip(self.public, payload, timeout=10) == payload
            except OSError:
                return False
        # Dials still waiting give up after DIAL_TIMEOUT; until then new channels may
        # find no room.
        p.wait_ready(echoed, DIAL_TIMEOUT + SLACK + 15, interval=0.2, what="a legitimate echo")
        self.assertIsNone(p.proc.poll(), "the client ended" + tail(p))
        fds = max(self.sampler.stop(), fd_count(p.proc.pid))
        peak = peak_rss_kib(p.proc.pid)
        note("%s: at most %d descriptors, peak RSS %d KiB" % (name, fds, peak))
        self.assertLessEqual(fds, FD_BASE + fd_allowance, tail(p))
        if not sanitized_build():
            self.assertLess(peak, RSS_CAP_KIB, tail(p))
        # Server text is logged escaped: no control character, and no byte that is not
        # UTF-8 (read back as U+FFFD).
        bad = [l for l in p.log() if any((ord(c) < 0x20 and c != "\t") or c == "\ufffd" for c in l)]
        self.assertEqual(bad, [], "log lines with raw bytes of the server's" + tail(p))


class IdentityProviderRedirect(AccountCase):
    """An identity provider that answers the token refresh with a redirect to another
    port: the program does not follow it, and ends with an error."""

    def setUp(self):
        super().setUp()
        self.service.fault(idp_redirect="")

    def tearDown(self):
        self.service.fault(idp_redirect="")

    def test_redirect_is_not_followed(self):
        elsewhere = TCPWitness()
        self.addCleanup(elsewhere.close)
        path = os.path.join(self.home, ".quillmoth", "credentials.json")
        stored = write_expired_credentials(self.service, path)
        self.service.control("/records/clear", {})
        self.service.fault(idp_redirect="https://127.0.0.1:%d/" % elsewhere.port)
        r = run_account_step(self.service, self.home)
        out = "status %d\nstdout: %r\nstderr: %r" % (r.returncode, r.stdout, r.stderr)
        self.assertEqual(elsewhere.accepted, 0, "the redirect was followed\n" + out)
        self.assertEqual(r.returncode, 1, out)
        attempts = [(json.loads(x["body"])["AuthFlow"], x["status"]) for x in self.service.records()["idp"] or []]
        self.assertEqual(attempts, [("REFRESH_TOKEN_AUTH", 307)], out)
        # An answer that is no answer is not a refusal of the refresh token: no new
        # sign-in, the stored credentials stay.
        self.assertNotIn(b"Enter username", r.stdout + r.stderr, out)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), stored, out)


if __name__ == "__main__":
    unittest.main()
