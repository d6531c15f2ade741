"""Networks that get in the way, for the tests of `quillmoth diagnose`: an HTTP CONNECT
proxy that inspects TLS with a CA of its own (and can strip the WebSocket upgrade or
answer with a web page), a TLS target, and a name server that knows no name."""
import os
import random
import select
import shutil
import socket
import ssl
import subprocess
import threading

from harness import LoggedProcess, run_tool, tcp_listener, serve_accepts

PROXY_CA_NAME = "Acme Corp Proxy CA"


def make_proxy_ca(directory):
    """A CA like a middlebox's ("Acme Corp Proxy CA") and a certificate of it for
    127.0.0.1 and localhost; (ca file, leaf cert, leaf key)."""
    ca_key, ca = os.path.join(directory, "proxy-ca.key"), os.path.join(directory, "proxy-ca.crt")
    key, csr, crt = (os.path.join(directory, "proxy-leaf." + x) for x in ("key", "csr", "crt"))
    ext = os.path.join(directory, "proxy-leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for args in (
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
         "-out", ca, "-days", "2", "-subj", "/O=Acme Corp/CN=" + PROXY_CA_NAME,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2", "-out", crt,
         "-extfile", ext],
    ):
        r = run_tool(["openssl", *args])
        if r.returncode != 0:
            raise AssertionError("openssl %s failed: %s" % (args[0], r.stderr.decode(errors="replace")))
    return ca, crt, key


def _send_all(sock, data):
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except (ssl.SSLWantWriteError, BlockingIOError):
            select.select([], [sock], [], 1.0)
        except ssl.SSLWantReadError:
            select.select([sock], [], [], 1.0)


def _relay_tls(a, b):
    """Copies both ways between two TLS sockets from one thread: an SSL object must not
    be read in one thread while another writes it, and a blocking read would wait out a
    record that carries no data (a session ticket) while the other side's bytes stay
    unsent."""
    peer = {a: b, b: a}
    try:
        for s in peer:
            s.setblocking(False)
        while True:
            ready = [s for s in peer if s.pending()] or select.select(list(peer), [], [], 1.0)[0]
            for s in ready:
                try:
                    data = s.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    continue
                if not data:
                    return
                _send_all(peer[s], data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        for s in peer:
            try:
                s.close()
            except OSError:
                pass


class InterceptingProxy:
    """An HTTP CONNECT proxy on loopback that answers CONNECT with 200 and then:
    "inspect": ends the client's TLS with its own certificate and relays the bytes to
    the real server over a TLS connection of its own (a network that inspects TLS);
    "strip-upgrade": the same, with the Upgrade and Connection headers of the first
    request removed; "page": answers the client's first bytes with a web page, as a
    filter does."""

    PAGE = (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 43\r\n\r\n"
            b"<html><body>Blocked by policy</body></html>")

    def __init__(self, leaf_crt, leaf_key, mode):
        self.mode = mode
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(leaf_crt, leaf_key)
        self.upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.upstream_ctx.check_hostname = False
        self.upstream_ctx.verify_mode = ssl.CERT_NONE
        self.sock = tcp_listener()
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.connects = 0
        serve_accepts(self.sock, lambda c: threading.Thread(target=self._serve, args=(c,), daemon=True).start())

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                data = conn.recv(4096)
                if not data:
                    return conn.close()
                head += data
            target = head.split(b" ")[1].decode()
            self.connects += 1
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if self.mode == "page":
                conn.recv(16384)  # the client's hello, answered with the filter's page
                conn.sendall(self.PAGE)
                conn.shutdown(socket.SHUT_WR)
                return conn.close()
            client = self.server_ctx.wrap_socket(conn, server_side=True)
            host, port = target.rsplit(":", 1)
            upstream = self.upstream_ctx.wrap_socket(socket.create_connection((host.strip("[]"), int(port)), timeout=30),
                                                     server_hostname=host.strip("[]"))
            if self.mode == "strip-upgrade":
                request = b""
                while b"\r\n\r\n" not in request:
                    data = client.recv(4096)
                    if not data:
                        return client.close()
                    request += data
                head, rest = request.split(b"\r\n\r\n", 1)
                lines = [l for l in head.split(b"\r\n")
                         if not l.lower().startswith((b"upgrade:", b"connection:"))]
                upstream.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + rest)
            _relay_tls(client, upstream)
        except (OSError, ssl.SSLError, ValueError, IndexError):
            conn.close()

    def close(self):
        self.sock.close()


class TLSEchoTarget:
    """A TLS server on loopback that echoes, with a certificate made for it."""

    def __init__(self, crt, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        self.sock = tcp_listener()
        self.port = self.sock.getsockname()[1]
        serve_accepts(self.sock, lambda c: threading.Thread(target=self._serve, args=(c,), daemon=True).start())

    def _serve(self, conn):
        try:
            conn.settimeout(10)
            with self.ctx.wrap_socket(conn, server_side=True) as s:
                while True:
                    data = s.recv(4096)
                    if not data:
                        return
                    s.sendall(data)
        except (OSError, ssl.SSLError):
            conn.close()

    def close(self):
        self.sock.close()


class NameServer:
    """dnsmasq on a loopback address of its own, answering NXDOMAIN for every name
    under `nx_domain` and refusing the rest; programs use it through run_with_resolver,
    which points /etc/resolv.conf at it in a mount namespace of their own only."""

    def __init__(self, directory, nx_domain):
        self.address = "127.%d.%d.%d" % (random.randint(64, 250), random.randint(1, 250), random.randint(2, 250))
        self.resolv = os.path.join(directory, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:2\n" % self.address)
        self.proc = LoggedProcess([
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--log-queries",
            "--log-facility=-", "--listen-address=" + self.address, "--bind-interfaces", "--port=53",
            "--address=/%s/" % nx_domain, "--user=root"])

        def answers():
            if self.proc.proc.poll() is not None:
                raise AssertionError("dnsmasq ended:\n" + self.proc.describe())
            r = subprocess.run(["dig", "+time=1", "+tries=1", "@" + self.address, "gw." + nx_domain, "A"],
                               capture_output=True, text=True, timeout=20)
            return "NXDOMAIN" in r.stdout
        from harness import wait_for
        wait_for(answers, 60, 0.2, "dnsmasq to answer")

    def command(self, args):
        """`args` run with this server as the only name server (its own mount namespace)."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv, *args]

    def close(self):
        self.proc.stop()

    @staticmethod
    def usable():
        return os.geteuid() == 0 and all(shutil.which(t) for t in ("dnsmasq", "dig", "unshare"))
