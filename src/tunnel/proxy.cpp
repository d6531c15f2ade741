/*
 * Listens locally for one remote and pipes what arrives to its target, dialled directly from this
 * machine. NewProxy builds a Proxy and runs listen, which fills tcp_, udp_ or tls_ according to
 * the local protocol; Run then picks the matching loop from those members. TCP, TLS and stdio
 * rounds all go through pipeRemote, which waits for an SSH connection, dials, reports the result
 * to the tunnel and pipes. A process-wide table, guarded by its own mutex, hands listeners opened
 * early by ReserveTCPListener over to listen.
 */
#include "tunnel/proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <map>

#include "common/byte_size.hpp"
#include "net/io_error.hpp"
#include "net/pipe.hpp"
#include "net/stdio_stream.hpp"
#include "common/tasks.hpp"
#include "tunnel/udp_listener.hpp"

namespace quillmoth::tunnel {

using common::Context;
using common::Error;
using net::Tcp;

namespace {
// Standard input and output for one round of a stdio remote; closing it does nothing.
struct StdioRound final : common::ByteStream {
  awaitable<common::IoResult> Read(std::span<uint8_t> b) override { return net::Stdio().Read(b); }
  awaitable<common::IoResult> Write(std::span<const uint8_t> d) override { return net::Stdio().Write(d); }
  Error Close() override { return net::Stdio().Close(); }
};

// Listeners opened by ReserveTCPListener and not yet taken: (host, port) -> descriptor.
std::mutex reserved_mu;
std::map<std::pair<std::string, std::string>, int> reserved;

// The reserved listener's descriptor for host:port, or -1.
int take_reserved_listener(const std::string& host, const std::string& port) {
  std::lock_guard lock(reserved_mu);
  auto it = reserved.find({host, port});
  if (it == reserved.end()) return -1;
  int fd = it->second;
  // Erasing the entry passes ownership to the caller; a second call for the same address gets -1.
  reserved.erase(it);
  return fd;
}

// Reads errno, so it must be called before another system call can change it.
Error errno_error(const char* step) {
  return Error::New(std::string(step) + ": " + common::ErrnoText(errno));
}
}  // namespace

common::Result<uint16_t> ReserveTCPListener(const std::string& host) {
  ErrorCode ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return {0, Error::New("listen tcp " + host + ": not an IP address")};
  // Port 0 lets the system choose a free port, which getsockname reports below.
  Tcp::endpoint ep(address, 0);
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, errno_error("socket")};
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Names the call in progress, so that the one error path can tell which of the three failed.
  const char* step = "bind";
  bool ok = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  if (ok) {
    step = "listen";
    ok = ::listen(fd, SOMAXCONN) == 0;
  }
  if (ok) {
    step = "getsockname";
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  }
  if (!ok) {
    // The text is built before close, which may overwrite errno.
    Error err = errno_error(step);
    ::close(fd);
    return {0, err};
  }
  // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without ntohs.
  const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::lock_guard lock(reserved_mu);
  reserved[{host, std::to_string(port)}] = fd;
  return {port, Error{}};
}

// Only looks; the listener stays reserved until listen takes it. A malformed address gives false.
bool HasReservedTCPListener(const std::string& local) {
  std::string host, port;
  if (!net::SplitHostPort(local, host, port)) return false;
  std::lock_guard lock(reserved_mu);
  return reserved.count({host, port}) > 0;
}

// pinMismatch_ is made through logger_, which must stay declared before it. One instance serves
// the whole Proxy, so pipeRemote can recognise it inside a dial error.
Proxy::Proxy(common::Logger logger, std::shared_ptr<SSHTunnel> tun, int /*id*/, settings::RemotePtr remote,
             std::shared_ptr<const net::TLSClientConfig> tls, net::TLSPin pin, std::string cert, std::string key)
    : logger_(std::move(logger)), sshTun_(std::move(tun)), remote_(std::move(remote)),
      tlsConfig_(std::move(tls)), tlsPin_(std::move(pin)), Cert(std::move(cert)), Key(std::move(key)),
      pinMismatch_(logger_.Errorf("unknown certificate")) {}

Proxy::~Proxy() = default;

awaitable<common::Result<std::shared_ptr<Proxy>>> NewProxy(
    const common::Logger& logger, std::shared_ptr<SSHTunnel> tun, int made_before, settings::RemotePtr remote,
    std::shared_ptr<const net::TLSClientConfig> tls, net::TLSPin pin, std::string cert, std::string key) {
  common::Logger l = logger.Fork("proxy#%s", remote->String());
  auto p = std::make_shared<Proxy>(std::move(l), std::move(tun), made_before + 1, remote, std::move(tls),
                                   std::move(pin), std::move(cert), std::move(key));
  Error err = co_await p->listen();
  // The Proxy is returned even when listen failed, so callers must look at the error and not at
  // the pointer.
  co_return common::Result<std::shared_ptr<Proxy>>{p, err};
}

awaitable<Error> Proxy::listen() {
  const auto& r = *remote_;
  if (r.Stdio) co_return Error{};
  auto ex = co_await asio::this_coro::executor;
  // Captures by reference, which holds because listen awaits it directly and its own frame stays
  // alive meanwhile.
  auto open_tcp = [&](const char* what) -> awaitable<Error> {
    std::string host, port;
    net::SplitHostPort(r.Local(), host, port);
    // This socket is already bound and listening, so it only needs wrapping in an acceptor.
    if (int fd = take_reserved_listener(host, port); fd >= 0) {
      Tcp::acceptor acc(ex);
      ErrorCode ec;
      const auto address = asio::ip::make_address(host, ec);
      // On success the acceptor owns the descriptor; on failure it is still ours to close.
      acc.assign(address.is_v6() ? Tcp::v6() : Tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return logger_.Errorf("%s: listen tcp %s: %s", what, r.Local(), common::ErrorCodeText(ec));
      }
      tcp_.emplace(std::move(acc));
      co_return Error{};
    }
    Tcp::resolver resolver(ex);
    auto [rec, eps] = co_await resolver.async_resolve(host, port, asio::ip::resolver_base::passive, kUse);
    if (rec || eps.empty()) co_return logger_.Errorf("resolve: %s", common::ErrorCodeText(rec));
    Tcp::acceptor acc(ex);
    // Only the first resolved address is tried.
    auto ep = eps.begin()->endpoint();
    // The error names the failing system call, as the platform's own text does.
    ErrorCode ec;
    const char* step = "socket";
    acc.open(ep.protocol(), ec);
    // Must come between open and bind, since the option affects how bind treats the address.
    if (!ec) acc.set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acc.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      co_return logger_.Errorf("%s: listen tcp %s: %s: %s", what, net::EndpointText(ep), step,
                               common::ErrorCodeText(ec));
    }
    tcp_.emplace(std::move(acc));
    co_return Error{};
  };
  if (r.LocalProto == "tcp") co_return co_await open_tcp("tcp");
  if (r.LocalProto == "udp") {
    auto [l, err] = co_await listenUDP(logger_, sshTun_, remote_);
    udp_ = l;
    co_return err;
  }
  // The certificate is loaded before the port is opened, so a bad one leaves no listener behind. A
  // filled tls_ is also what makes runListener wrap its connections.
  if (r.LocalProto == "tls") {
    auto [pair, err] = net::LoadKeyPair(Cert, Key);
    if (!err) {
      auto made = net::MakeServerContext(pair);
      tls_ = made.value;
      err = made.err;
    }
    if (err) co_return logger_.Errorf("loading certificates: %s", err);
    co_return co_await open_tcp("tls");
  }
  co_return logger_.Errorf("unknown local proto");
}

// Needs a successful listen first: without stdio or udp_, runListener uses tcp_ without checking
// it.
awaitable<Error> Proxy::Run(Context ctx) {
  if (remote_->Stdio) co_return co_await runStdio(ctx);
  if (udp_) co_return co_await udp_->run(ctx);
  co_return co_await runListener(ctx);
}

// runTCP and runTLS: the same accept loop over a TCP listener; for TLS each accepted
// connection is wrapped, its handshake happening at the first read or write.
awaitable<Error> Proxy::runListener(Context ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Fired when the accept loop stops, so the watcher below ends too and does not keep the Proxy
  // alive until ctx ends.
  auto [done, signal_done] = Context::NewEvent();
  // The values are passed as parameters, not captured: they are kept in the coroutine's frame,
  // while the lambda object itself is gone after this statement.
  common::Spawn(ex, [](std::shared_ptr<Proxy> p, Context ctx, Context done) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (ctx.wait() || done.wait());
    // Closing the acceptor makes the pending async_accept complete with an error, which is how the
    // loop notices that ctx ended.
    if (ctx.done() && p->tcp_) {
      ErrorCode ignored;
      p->tcp_->close(ignored);
    }
  }(self, ctx, done));
  for (;;) {
    auto [ec, sock] = co_await tcp_->async_accept(kUse);
    if (ec) {
      // The same accept error means success after a requested stop and failure otherwise.
      if (ctx.done()) {
        signal_done();
        co_return Error{};
      }
      Error err = net::IoError(ec, "accept");
      logger_.Infof("Accept error: %s", err);
      signal_done();
      co_return err;
    }
    std::shared_ptr<common::ByteStream> local;
    if (tls_) {
      auto s = std::make_shared<net::TLSStream>(std::move(sock), tls_);
      // The loop does not wait for a handshake, so a client that stalls in it holds up only its
      // own connection.
      s->SetLazyServerHandshake();
      local = s;
    } else {
      local = std::make_shared<net::TcpStream>(std::move(sock));
    }
    // Not awaited: connections run side by side, and Run can return while some are still piping.
    common::Spawn(ex, pipeRemote(ctx, std::move(local)));
  }
}

// Rounds run one after another, since they share the process's one input and output. The guard
// logs the closing however the loop is left.
awaitable<Error> Proxy::runStdio(Context ctx) {
  struct LogClosed {
    const common::Logger& l;
    ~LogClosed() { l.Infof("Closed"); }
  } closed{logger_};
  for (;;) {
    co_await pipeRemote(ctx, std::make_shared<StdioRound>());
    if (ctx.done()) co_return Error{};
  }
}

// Compares the SHA-256 of the whole DER certificate with the pin's 32 bytes. An empty certificate
// counts as a mismatch.
Error Proxy::pinCheck(std::span<const uint8_t> der) const {
  if (der.empty()) return pinMismatch_;
  auto digest = net::SHA256(der);
  auto pin = net::PinAs32(tlsPin_);
  logger_.Infof("Cert hash: %x", std::span<const uint8_t>(digest));
  logger_.Infof("Pin hash: %x", std::span<const uint8_t>(pin));
  if (digest != pin) return pinMismatch_;
  return {};
}

awaitable<void> Proxy::pipeRemote(Context ctx, std::shared_ptr<common::ByteStream> local) {
  auto self = shared_from_this();
  // Closes the local side on every way out: no SSH connection, a failed dial or the end of the
  // pipe.
  struct CloseLocal {
    common::ByteStream& s;
    ~CloseLocal() { s.Close(); }
  } close_local{*local};
  int n;
  {
    // The inner scope releases the mutex before the first await, so it is not held while the
    // coroutine is suspended.
    std::lock_guard lock(mu_);
    n = ++count_;
  }
  common::Logger l = logger_.Fork("conn#%d", n);
  l.Debugf("Open");
  auto conn = co_await sshTun_->getSSH(ctx);
  if (!conn) {
    l.Debugf("No remote connection");
    co_return;
  }
  conn.reset();  // only a gate: nothing of this connection passes through it
  const std::string target = remote_->Target();
  logger_.Debugf("Requesting %s", target);
  std::unique_ptr<common::Conn> out;
  if (remote_->RemoteProto == "tls") {
    static const net::TLSClientConfig defaults;
    const net::TLSClientConfig& cfg = tlsConfig_ ? *tlsConfig_ : defaults;
    net::PeerCheck check;
    // The raw this is covered by self, which lives in this frame throughout the dial. Without a
    // pin, check stays empty.
    if (!tlsPin_.empty()) check = [this](std::span<const uint8_t> der) { return pinCheck(der); };
    auto [c, err] = co_await net::DialTLS(Context::Background(), target, cfg, std::move(check));
    // Reported before the error is tested, so the tunnel hears of failed dials as well as good
    // ones.
    sshTun_->TargetDialed(target, err, DialFacts{.tls = true, .pin_mismatch = err.is(pinMismatch_)});
    if (err) {
      l.Infof("Stream error: %s", err);
      co_return;
    }
    out = std::move(c);
  } else {
    auto [c, err] = co_await net::DialTCP(Context::Background(), target);
    sshTun_->TargetDialed(target, err, DialFacts{});
    if (err) {
      l.Infof("Stream error: %s", err);
      co_return;
    }
    out = std::move(c);
  }
  // A TLS listener ends the TLS of a tunnel's public connections: what it pipes is
  // their plaintext, inspected here under the public connection's id.
  std::unique_ptr<net::PipeObserver> observer;
  if (remote_->LocalProto == "tls") {
    if (auto sink = sshTun_->inspection()) {
      const auto* conn_of = dynamic_cast<const common::Conn*>(local.get());
      const auto* relayed = sshTun_->relayedConnections();
      // Matches the address handleTCP recorded: if its socket uses local port 50112, this
      // connection's remote port is 50112. An id of 0 means no public connection was found; the
      // traffic is still observed.
      const uint64_t id = conn_of && relayed ? relayed->Find(conn_of->RemoteAddr()) : 0;
      observer = ObserveConnection(sink, id);
    }
  }
  // No live counts are passed, because handleTCP already counts a relayed connection on its own
  // pipe.
  auto [sent, received] = co_await net::Pipe(*local, *out, nullptr, observer.get());
  observer.reset();
  l.Debugf("Close (sent %s received %s)", common::ByteSize(static_cast<uint64_t>(sent)),
           common::ByteSize(static_cast<uint64_t>(received)));
}

}  // namespace quillmoth::tunnel
