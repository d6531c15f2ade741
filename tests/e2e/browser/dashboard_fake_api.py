"""A stand-in for one process's control API, serving the dashboard page from its source
file: three tunnels and N open connections of known values (connection i comes from
198.18.<i // 250>.<i % 250 + 1>, port 10000 + i, with i bytes to the target and 2 * i to
the public peer), and an events stream that replays a log, then the status, and then
opens one more connection (id N + 1) a second after each subscriber joined. Closing a
connection answers 204 and sends its conn_close event. The page's sign-in trades any
link token once for the session "fake-session", which every API request must carry;
POST /api/reload answers a failed reload with an outcome per tunnel.

    python3 dashboard_fake_api.py PAGE.html PORT N [--long]

--long gives the tunnels long names, addresses, targets and errors (for the layout).
--target-failing makes the target of "web" refuse its dials (12 so far, since 5 minutes
ago); POST /test/target-recovered then sends the tunnel event of its recovery.

Prints "listening" once it serves."""
import datetime
import json
import queue
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PAGE, PORT, N = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
LONG = "--long" in sys.argv[4:]
TARGET_FAILING = "--target-failing" in sys.argv[4:]
SESSION = "fake-session"
traded = set()
STARTED = time.time() - 3600


def stamp(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (d.microsecond // 1000)


def connection(i):
    address = "198.18.%d.%d" % (i // 250, i % 250 + 1)
    return {"id": str(i), "tunnel": "web" if i % 10 else "api", "peer": "%s:%d" % (address, 10000 + i),
            "peer_address": address, "peer_port": 10000 + i, "target": "localhost:8080",
            "opened": stamp(STARTED + i * 0.1), "last_activity": stamp(STARTED + i * 0.2),
            "bytes_to_target": i, "bytes_to_public": 2 * i}


REASONS = ("refused", "timeout", "unreachable", "tls", "pin", "other")


def target_health(reason=None, text=None, failed=0, error=None):
    """A tunnel's "target_health": healthy, or failing for `reason` with `failed` dials."""
    return {"failing": reason is not None, "reason": reason, "reason_text": text,
            "since": stamp(time.time() - 300) if reason else None, "failed_dials": failed,
            "last_error": error, "failed_total": failed,
            "failures": {r: (failed if r == reason else 0) for r in REASONS}}


def tunnel(name, **fields):
    t = {"name": name, "type": "tcp", "public": None, "target": "localhost:8080", "target_tls": False,
         "state": "up", "retry_in": None, "error": None, "ended": None, "up_since": stamp(STARTED), "reconnects": 0,
         "latency_ms": 12.5, "connections_open": 0, "connections_total": 0, "bytes_to_target": 0,
         "bytes_to_public": 0, "target_health": target_health()}
    t.update(fields)
    return t


lock = threading.Lock()
conns = {str(i): connection(i) for i in range(1, N + 1)}
tunnels = [
    tunnel("web", public="tcp://public.example:31000", connections_open=N, connections_total=N),
    tunnel("api", type="tls", public="tcp://public.example:31001", state="retrying", retry_in=20.0,
           error="api: client: Connection error: refused", up_since=None, latency_ms=None, reconnects=3,
           reconnect_reason="no reply to keep-alive within 10s", reconnecting_since=stamp(time.time() - 40)),
    tunnel("db", public=None, state="connecting", up_since=None, latency_ms=None),
]
if LONG:
    # What real tunnels show: long server names and five-digit ports, a TLS target, a
    # name at the file's limit, an error that runs on.
    host = "t548ab6a2d0f1c2.eu-central-2.tunnels.quillmoth.test"
    tunnels = [
        tunnel("web", public="tcp://%s:11616" % host, target="127.0.0.1:34585", target_tls=True,
               connections_open=N, connections_total=123456789, bytes_to_target=987654321012,
               bytes_to_public=123456789012, reconnects=12345),
        tunnel("payments-api-staging-eu-central", type="tls", public="tcp://%s:26985" % host,
               target="internal-payments.service.consul:8443", state="retrying", retry_in=20.0,
               error="payments-api-staging-eu-central: client: Connection error: dial tcp "
                     "internal-payments.service.consul:8443: connect: connection refused", up_since=None,
               latency_ms=None, reconnects=3),
        tunnel("db", public="tcp://%s:19535" % host, target="localhost:5432", latency_ms=1234.5),
        tunnel("a" * 64, public=None, state="ended", ended="stopped by a reload: removed from the file",
               up_since=None, latency_ms=None),
    ]
if TARGET_FAILING:
    tunnels[0]["target_health"] = target_health("refused", "refusing", 12,
                                                "dial tcp localhost:8080: connect: Connection refused")
if LONG:
    tunnels[2]["target_health"] = target_health(
        "pin", "failing the pin check", 1234567,
        "client: tun: proxy#127.0.0.1:31337=>internal-payments.service.consul:8443/tls: unknown certificate")
subscribers = []
last_reload = None  # the last answer of POST /api/reload, in the status as a process keeps it


def status():
    return {"process": {"version": "v0.0.0-test", "pid": 4242, "started": stamp(STARTED), "command": "up",
                        "config": None, "dashboard": "http://127.0.0.1:%d/" % PORT, "reload": last_reload},
            "tunnels": tunnels}


def publish(name, data):
    for q in list(subscribers):
        q.put((name, data))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", ctype="application/json"):
        self.send_response(code)
        if body:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def signed_in(self):
        if self.headers.get("Authorization") == "Bearer " + SESSION:
            return True
        self.answer(401, b'{"error": "unauthorized"}')
        return False

    def do_GET(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/":
            with open(PAGE, "rb") as f:
                self.answer(200, f.read(), "text/html; charset=utf-8")
        elif not self.signed_in():
            return
        elif url.path == "/api/status":
            with lock:
                self.answer(200, json.dumps(status()).encode())
        elif url.path == "/api/connections":
            with lock:
                ids = sorted((int(i) for i in conns), reverse=True)
                if "cursor" in q:
                    ids = [i for i in ids if i < int(q["cursor"])]
                limit = min(int(q.get("limit", 1000)), 1000)
                page = [conns[str(i)] for i in ids[:limit]]
                body = {"connections": page, "next_cursor": str(ids[limit - 1]) if len(ids) > limit else None}
            self.answer(200, json.dumps(body).encode())
        elif url.path == "/api/events":
            self.stream()
        else:
            self.answer(404, b'{"error": "no such path"}')

    def stream(self):
        q = queue.Queue()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        with lock:
            for i in range(5):
                q.put(("log", {"time": stamp(time.time()), "level": "info", "prefix": "web: client", "msg": "line %d" % i}))
            q.put(("status", status()))
            subscribers.append(q)

        def open_one():
            with lock:
                c = connection(N + 1)
                conns[c["id"]] = c
            publish("conn_open", c)
        threading.Timer(1.0, open_one).start()
        try:
            while True:
                name, data = q.get()
                self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
                self.wfile.flush()
        except OSError:
            pass
        finally:
            subscribers.remove(q)

    def do_POST(self):
        if self.path == "/session":
            link = self.headers.get("Authorization", "")
            with lock:
                fresh = link.startswith("Bearer ") and link not in traded
                traded.add(link)
            if not fresh:
                return self.answer(403, b'{"error": "this dashboard link was used already"}')
            return self.answer(200, json.dumps({"session": SESSION}).encode())
        if not self.signed_in():
            return
        if self.path == "/test/target-recovered":
            with lock:
                tunnels[0]["target_health"] = target_health()
                t = dict(tunnels[0])
            publish("tunnel", t)
            return self.answer(204)
        if self.path == "/api/reload":
            global last_reload
            reload = {"state": "failed", "at": stamp(time.time()), "error": "tunnels.toml: line 7: unknown key \"prot\"",
                      "tunnels": [{"name": "web", "change": "changed", "outcome": "kept", "error": None},
                                  {"name": "db", "change": "added", "outcome": "failed",
                                   "error": "proxy refused the connection"}]}
            with lock:
                last_reload = reload
            publish("reload", reload)
            return self.answer(200, json.dumps({"reload": reload}).encode())
        parts = self.path.split("/")
        if len(parts) == 5 and parts[1:3] == ["api", "connections"] and parts[4] == "close":
            with lock:
                c = conns.pop(parts[3], None)
            if c is None:
                return self.answer(404, b'{"error": "no such open connection"}')
            publish("conn_close", {k: c[k] for k in ("id", "tunnel", "bytes_to_target", "bytes_to_public")})
            return self.answer(204)
        self.answer(404, b'{"error": "no such path"}')


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
print("listening", flush=True)
server.serve_forever()
