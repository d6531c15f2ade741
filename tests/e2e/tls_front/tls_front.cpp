// A TLS front for end-to-end tests: a TLS server made with OpenSSL alone (none of the
// client's code) that terminates the client's TLS and relays the bytes to an upstream
// TLS server (the local service's tunnel port) over a TLS connection of its own. It
// picks the protocol version and cipher suite, and in the middle of a transfer sends
// what a server may send after the handshake: key updates (asked to be answered and
// not) and session tickets under TLS 1.3, a renegotiation request under TLS 1.2.
//
//   qm_tls_front --cert FILE --key FILE --upstream HOST:PORT --upstream-ca FILE
//                [--tls 1.2|1.3] [--suite NAME] [--events-every BYTES]
//                [--renegotiate-after BYTES]
//
// Prints "LISTEN <port>" once it listens on 127.0.0.1, then serves each connection in
// a thread of its own; at the end of each it prints a line "conn <n>: ..." with what
// went through, what it sent and how the connection ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string cert, key, upstream_host, upstream_ca, tls = "1.3", suite;
  int upstream_port = 0;
  size_t events_every = 0;       // bytes sent to the client between two events
  size_t renegotiate_after = 0;  // TLS 1.2: bytes sent to the client before the request
};

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tls_front: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

std::string ssl_errors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no OpenSSL error" : text;
}

std::mutex print_mu;
void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

CtxPtr server_context(const Options& o) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const int version = o.tls == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  if (!o.suite.empty()) {
    const int ok = version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx.get(), o.suite.c_str())
                                             : SSL_CTX_set_cipher_list(ctx.get(), o.suite.c_str());
    if (ok != 1) die("unknown suite " + o.suite);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("cannot load the certificate or key");
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

CtxPtr upstream_context(const Options& o) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), o.upstream_ca.c_str(), nullptr) != 1) die("cannot load the upstream CA");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Runs a handshake on a blocking socket; the error text or "".
std::string handshake(SSL* ssl, bool server) {
  ERR_clear_error();
  const int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
  return r == 1 ? "" : ssl_errors();
}

// One direction of the relay: bytes read from `from`, waiting to be written to `to`.
struct Pipe {
  SSL* from;
  SSL* to;
  char buf[64 * 1024];
  size_t len = 0, off = 0;
  size_t moved = 0;
  bool ended = false;  // `from` is done (close_notify, error or end of stream)
  std::string end;     // how it ended
  short want_from = 0, want_to = 0;
};

short want_of(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return -1;
  }
}

// One step of `p`; whether it moved anything.
bool step(Pipe& p, const char* from_name) {
  bool progress = false;
  p.want_from = p.want_to = 0;
  if (p.len == 0 && !p.ended) {
    ERR_clear_error();
    const int r = SSL_read(p.from, p.buf, sizeof p.buf);
    if (r > 0) {
      p.len = static_cast<size_t>(r);
      p.off = 0;
      progress = true;
    } else if (short w = want_of(p.from, r); w > 0) {
      p.want_from = w;
    } else {
      p.ended = true;
      p.end = SSL_get_error(p.from, r) == SSL_ERROR_ZERO_RETURN ? std::string(from_name) + " close_notify"
                                                               : std::string(from_name) + ": " + ssl_errors();
      progress = true;
    }
  }
  if (p.len > p.off) {
    ERR_clear_error();
    const int r = SSL_write(p.to, p.buf + p.off, static_cast<int>(p.len - p.off));
    if (r > 0) {
      p.off += static_cast<size_t>(r);
      p.moved += static_cast<size_t>(r);
      if (p.off == p.len) p.len = p.off = 0;
      progress = true;
    } else if (short w = want_of(p.to, r); w > 0) {
      p.want_to = w;
    } else {
      p.ended = true;
      p.end = std::string("writing past ") + from_name + ": " + ssl_errors();
      p.len = p.off = 0;
      progress = true;
    }
  }
  return progress;
}

void serve(const Options& o, SSL_CTX* server_ctx, SSL_CTX* upstream_ctx, int client_fd, int n) {
  SslPtr client(SSL_new(server_ctx), SSL_free);
  SSL_set_fd(client.get(), client_fd);
  std::string err = handshake(client.get(), true);
  if (!err.empty()) {
    say("conn " + std::to_string(n) + ": client handshake failed: " + err);
    close(client_fd);
    return;
  }
  int up_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.upstream_port));
  inet_pton(AF_INET, o.upstream_host.c_str(), &addr.sin_addr);
  if (connect(up_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot reach the upstream");
  SslPtr up(SSL_new(upstream_ctx), SSL_free);
  SSL_set_fd(up.get(), up_fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(up.get()), o.upstream_host.c_str());
  err = handshake(up.get(), false);
  if (!err.empty()) die("upstream handshake failed: " + err);
  no_delay(client_fd);
  no_delay(up_fd);
  SSL_set_mode(client.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  for (int fd : {client_fd, up_fd}) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }

  auto up_pipe = std::make_unique<Pipe>(), down_pipe = std::make_unique<Pipe>();
  up_pipe->from = client.get();
  up_pipe->to = up.get();
  down_pipe->from = up.get();
  down_pipe->to = client.get();
  const bool tls13 = SSL_version(client.get()) == TLS1_3_VERSION;
  size_t next_event = o.events_every, events = 0, requested = 0, not_requested = 0, tickets = 0;
  bool renegotiation_asked = false;
  for (;;) {
    // Events go with the next record to the client.
    if (tls13 && o.events_every > 0 && down_pipe->moved >= next_event && down_pipe->len == 0) {
      next_event += o.events_every;
      switch (events++ % 3) {
        case 0: SSL_key_update(client.get(), SSL_KEY_UPDATE_REQUESTED), ++requested; break;
        case 1: SSL_key_update(client.get(), SSL_KEY_UPDATE_NOT_REQUESTED), ++not_requested; break;
        case 2: SSL_new_session_ticket(client.get()), ++tickets; break;
      }
    }
    if (!tls13 && o.renegotiate_after > 0 && !renegotiation_asked && down_pipe->moved >= o.renegotiate_after) {
      renegotiation_asked = SSL_renegotiate(client.get()) == 1;
    }
    const bool progress = step(*up_pipe, "client") | step(*down_pipe, "upstream");
    if (up_pipe->ended || down_pipe->ended) {
      if (up_pipe->len == 0 && down_pipe->len == 0) break;
      if (progress) continue;
    }
    if (progress) continue;
    pollfd fds[2] = {{client_fd, static_cast<short>(up_pipe->want_from | down_pipe->want_to), 0},
                     {up_fd, static_cast<short>(down_pipe->want_from | up_pipe->want_to), 0}};
    if (poll(fds, 2, 120000) <= 0) {
      up_pipe->end = "no progress for 120 s";
      break;
    }
  }
  SSL_shutdown(client.get());
  SSL_shutdown(up.get());
  say("conn " + std::to_string(n) + ": " + SSL_get_version(client.get()) + " " +
      SSL_CIPHER_get_name(SSL_get_current_cipher(client.get())) + ": up " + std::to_string(up_pipe->moved) +
      " down " + std::to_string(down_pipe->moved) + "; key updates " + std::to_string(requested) + " requested " +
      std::to_string(not_requested) + " not; tickets " + std::to_string(tickets) + "; renegotiation requests " +
      std::to_string(renegotiation_asked ? 1 : 0) + "; end: " + (up_pipe->ended ? up_pipe->end : down_pipe->end));
  close(client_fd);
  close(up_fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--cert") o.cert = value;
    else if (flag == "--key") o.key = value;
    else if (flag == "--upstream-ca") o.upstream_ca = value;
    else if (flag == "--tls") o.tls = value;
    else if (flag == "--suite") o.suite = value;
    else if (flag == "--events-every") o.events_every = std::stoul(value);
    else if (flag == "--renegotiate-after") o.renegotiate_after = std::stoul(value);
    else if (flag == "--upstream") {
      const size_t colon = value.rfind(':');
      o.upstream_host = value.substr(0, colon);
      o.upstream_port = std::stoi(value.substr(colon + 1));
    } else {
      die("unknown flag " + flag);
    }
  }
  if (o.cert.empty() || o.key.empty() || o.upstream_host.empty() || o.upstream_ca.empty()) die("missing flags");
  signal(SIGPIPE, SIG_IGN);
  CtxPtr server_ctx = server_context(o), upstream_ctx = upstream_context(o);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot listen");
  }
  say("LISTEN " + std::to_string(ntohs(addr.sin_port)));
  for (int n = 1;; n++) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, std::cref(o), server_ctx.get(), upstream_ctx.get(), fd, n).detach();
  }
}
