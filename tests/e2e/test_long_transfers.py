"""Long transfers through one public connection across many re-keys of the SSH session."""
import hashlib
import socket
import unittest

from fault_support import sanitized_build
from harness import DataHTTPServer, free_port
from test_channels import ChannelsBase

GiB, MiB = 1 << 30, 1 << 20
# Under a sanitizer the same case runs at an eighth of the size with a re-key every
# eighth of the bytes: the same 64 re-keys a direction, the same code paths; the
# sanitizer checks every re-key and packet, and the other 7 GiB of bulk sealing would
# only repeat the same checks at a tenth of the speed.
SCALE = 8 if sanitized_build() else 1


class LongTransfers(ChannelsBase):
    """4 GiB each way (512 MiB in the sanitizer builds) through one public connection
    while the server re-keys the SSH session every 64 MiB (8 MiB), about 64 re-keys a
    direction, checked by SHA-256."""
    SERVICE_FLAGS = ("-rekey-bytes", str(64 * MiB // SCALE))
    SIZE = 4 * GiB // SCALE

    def request(self, port, head, body_size=0):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(head)
        if body_size:
            block = DataHTTPServer.BLOCK * 16  # 1 MiB of the same pattern the download uses
            sent = 0
            while sent < body_size:
                n = min(len(block), body_size - sent)
                s.sendall(block[:n] if n < len(block) else block)
                sent += n
        return s

    def read_response(self, s):
        """Status line and headers, then the body hashed on the fly: (status, sha256, size,
        the body's first 256 bytes)."""
        f = s.makefile("rb")
        status = f.readline()
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        h, got, start = hashlib.sha256(), 0, b""
        while got < length:
            chunk = f.read(min(1 << 20, length - got))
            if not chunk:
                break
            h.update(chunk)
            if len(start) < 256:
                start += chunk[:256 - len(start)]
            got += len(chunk)
        return status, h.hexdigest(), got, start

    def test_four_gib_each_way_across_re_keys(self):
        pub = free_port()
        p = self.client("R:0.0.0.0:%d:127.0.0.1:%d" % (pub, self.http.port))
        want = DataHTTPServer.expected_sha256(self.SIZE)  # the pattern repeats: both ways send it
        with self.request(pub, b"GET /data/%d HTTP/1.1\r\nHost: t\r\n\r\n" % self.SIZE) as s:
            status, digest, got, _ = self.read_response(s)
        self.assertIn(b" 200 ", status)
        self.assertEqual((got, digest), (self.SIZE, want))
        head = b"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % self.SIZE
        with self.request(pub, head, self.SIZE) as s:
            status, _, _, answer = self.read_response(s)  # the SHA-256 of what the target received
        self.assertIn(b" 200 ", status)
        self.assertEqual(answer.decode(), want)
        self.assertIsNone(p.proc.poll(), "the client ended during the transfers")


if __name__ == "__main__":
    unittest.main()
