"""The way in, counted: the client's debug lines give each stage of a connection with
its round trips. A reconnect resumes its TLS session where the server allows it and
makes a full handshake where the server refuses; the key exchange is guessed, and a
server that prefers another method costs one round trip once, then no more guesses."""
import os
import re
import unittest

from harness import ServiceCase, driver_args, echo_roundtrip, free_port

UID, TID = "user-1", "tunnel-1"
CONNECTED = re.compile(r"client: Connected in \d+ms \(WebSocket (\d+), SSH (\d+), config (\d+)\)")
TLS_DONE = re.compile(r"client: TLS handshake done in \S+ \((\d+) round trips\)")
KEX = re.compile(r"client: SSH handshake: \d+ round trips, key exchange ([a-z ]+)")


class WayIn(ServiceCase):
    service_flags = ()
    env = {}

    @classmethod
    def service_args(cls):
        return ("-tunnel", "%s:%s" % (UID, TID), *cls.service_flags)

    def connect_twice(self):
        """Connects, has the service drop the WebSocket, waits for the reconnect and
        returns what the two connections logged: (WebSocket, SSH, config) round trips,
        the TLS handshakes' round trips and the key exchange guesses."""
        port = free_port()
        args = driver_args(self.service, "%s:%s" % (UID, TID),
                           "--remote", "R:0.0.0.0:%d:127.0.0.1:%d" % (port, self.echo.port),
                           "-v", "--max-retry-interval", "1s", "--max-retry-count", "-1")
        p = self.spawn(args, env=dict(os.environ, **self.env))
        p.wait_line("Latency: ")
        self.service.control("/drop", {"what": "websocket"})
        p.wait_line("Latency: ", count=2)
        self.assertEqual(echo_roundtrip(port, b"after the reconnect"), b"after the reconnect")
        log = "\n".join(p.log())
        return ([tuple(int(x) for x in m) for m in CONNECTED.findall(log)],
                [int(m) for m in TLS_DONE.findall(log)], KEX.findall(log))


class TLS13(WayIn):
    def test_one_round_trip_of_tls_and_a_guessed_key_exchange(self):
        connected, tls, kex = self.connect_twice()
        # TCP, TLS, upgrade; versions with the guessed kex, then authentication with
        # the config request behind it.
        self.assertEqual(connected, [(3, 2, 0), (3, 2, 0)])
        self.assertEqual(tls, [1, 1])
        self.assertEqual(kex, ["guessed right", "guessed right"])


class TLS12WithTickets(WayIn):
    service_flags = ("-tls12",)

    def test_reconnect_resumes_the_session(self):
        connected, tls, _ = self.connect_twice()
        self.assertEqual(tls, [2, 1])
        self.assertEqual(connected, [(4, 2, 0), (3, 2, 0)])


class TLS12RefusingResumption(WayIn):
    service_flags = ("-tls12", "-tls-no-tickets")

    def test_reconnect_makes_a_full_handshake(self):
        connected, tls, _ = self.connect_twice()
        self.assertEqual(tls, [2, 2])
        self.assertEqual(connected, [(4, 2, 0), (4, 2, 0)])


class ServerPrefersAnotherKex(WayIn):
    service_flags = ("-ssh-kex", "ecdh-sha2-nistp256,curve25519-sha256")

    def test_wrong_guess_once_then_none(self):
        connected, _, kex = self.connect_twice()
        self.assertEqual(kex, ["guessed wrong", "not guessed"])
        self.assertEqual(connected, [(3, 3, 0), (3, 3, 0)])


class ShortcutsSwitchedOff(WayIn):
    env = {"QUILLMOTH_SSH_SHORTCUTS": "0"}

    def test_no_guess_and_config_after_authentication(self):
        connected, _, kex = self.connect_twice()
        self.assertEqual(kex, ["not guessed", "not guessed"])
        self.assertEqual(connected, [(3, 3, 1), (3, 3, 1)])


if __name__ == "__main__":
    unittest.main()
