#include "tunnel/udp_listener.hpp"

#include "common/byte_size.hpp"
#include "common/format.hpp"
#include "common/error_text.hpp"
#include "common/tasks.hpp"
#include "settings/env.hpp"

namespace quillmoth::tunnel {

using common::Context;
using common::Error;

namespace {

constexpr size_t kDefaultMaxSize = 9012;
constexpr size_t kLargestDatagram = 65535;

// Read errors after which the socket still works (Go's "temporary" errors).
bool temporary(const Error& err) {
  namespace ae = asio::error;
  const std::error_code c = err.code();
  for (auto e : {ae::interrupted, ae::connection_refused, ae::connection_reset, ae::no_buffer_space,
                 ae::host_unreachable, ae::network_unreachable, ae::timed_out}) {
    if (c == static_cast<std::error_code>(ErrorCode(e))) return true;
  }
  return false;
}

// What getUDPChan reports while the tunnel has no SSH connection.
const Error& errNoConn() {
  static const Error e = Error::New("ssh-conn nil");
  return e;
}

}  // namespace

// No connection after the tunnel had one means it is between two connections (it
// answers at once then): no reason to end the listener, which would end the whole
// client at its first reconnect; the loops look again. Before any connection the tunnel
// has already waited for one, so the listener gives up as before.
bool UDPListener::betweenConnections(const Error& err) const {
  return err.is(errNoConn()) && sshTun_->hasBound();
}

size_t UDPMaxSize() {
  const int64_t v = settings::EnvInt("UDP_MAX_SIZE", kDefaultMaxSize);
  if (v <= 0) return kDefaultMaxSize;
  return static_cast<size_t>(std::min<int64_t>(v, kLargestDatagram));
}

UDPListener::UDPListener(common::Logger logger, std::shared_ptr<SSHTunnel> tun, settings::RemotePtr remote,
                         Udp::socket socket, size_t maxMTU)
    : logger_(std::move(logger)),
      sshTun_(std::move(tun)),
      remote_(std::move(remote)),
      socket_(std::move(socket)),
      inbuf_(maxMTU) {}

UDPListener::~UDPListener() = default;

Udp::endpoint UDPListener::LocalEndpoint() const {
  ErrorCode ec;
  return socket_.local_endpoint(ec);
}

awaitable<common::Result<std::shared_ptr<UDPListener>>> listenUDP(const common::Logger& logger,
                                                                      std::shared_ptr<SSHTunnel> tun,
                                                                      settings::RemotePtr remote) {
  using Result = common::Result<std::shared_ptr<UDPListener>>;
  auto [ep, rerr] = co_await ResolveUDP(remote->Local());
  if (rerr) co_return Result{nullptr, logger.Errorf("resolve: %s", rerr)};
  Udp::socket s(co_await asio::this_coro::executor);
  ErrorCode ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    co_return Result{nullptr,
                     logger.Errorf("listen: listen udp %s: bind: %s", UDPAddrText(ep), common::ErrorCodeText(ec))};
  }
  const size_t maxMTU = UDPMaxSize();
  logger.Debugf("UDP max size: %d bytes", maxMTU);
  co_return Result{std::make_shared<UDPListener>(logger, std::move(tun), std::move(remote), std::move(s), maxMTU),
                   Error{}};
}

awaitable<Error> UDPListener::run(Context ctx) {
  auto self = shared_from_this();
  common::TaskGroup group(co_await asio::this_coro::executor, ctx);
  const Context& gctx = group.context();
  // Ending the group closes the socket and the channel, which wakes both loops.
  auto reg = gctx.on_cancel([this] {
    ErrorCode ignored;
    socket_.close(ignored);
    if (slot_) slot_->ch->Close();
  });
  group.Go(runInbound(gctx));
  group.Go(runOutbound(gctx));
  Error err = co_await group.Wait();
  reg.reset();
  ErrorCode ignored;
  socket_.close(ignored);
  if (err) {
    logger_.Debugf("listen: %s", err);
    co_return err;
  }
  logger_.Debugf("Close (sent %s received %s)", common::ByteSize(sent_.load()), common::ByteSize(recv_.load()));
  co_return Error{};
}

// Local datagrams into the channel: one buffer, reused once the record went out.
awaitable<Error> UDPListener::runInbound(Context ctx) {
  auto self = shared_from_this();
  while (!ctx.done()) {
    Udp::endpoint from;
    auto r = co_await RecvDatagram(socket_, inbuf_, &from, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (ctx.done()) break;
    if (r.err.is(ErrDeadline())) continue;
    if (r.err) {
      if (temporary(r.err)) continue;
      co_return logger_.Errorf("read error: %w", r.err);
    }
    auto [c, cerr] = co_await getUDPChan(ctx);
    if (cerr) {
      if (ctx.done()) break;
      // No channel now (a connection ending, or none between two): the datagram is lost.
      if (cerr.ends_with_eof() || betweenConnections(cerr)) continue;
      co_return logger_.Errorf("inbound-udpchan: %w", cerr);
    }
    const std::string src = UDPAddrText(from);
    rememberSender(src, from);
    auto [n, werr] = co_await c->writer.Write(src, std::span<const uint8_t>(inbuf_.data(), r.value));
    if (werr) {
      if (ctx.done()) break;
      // A channel that ended, or that the other loop dropped meanwhile: the datagram
      // is lost, as datagrams may be.
      if (werr.ends_with_eof() || werr.is(common::ErrClosed()) || slot_ != c) {
        dropChan(c);
        continue;
      }
      co_return logger_.Errorf("encode error: %w", werr);
    }
    sent_.fetch_add(n, std::memory_order_relaxed);
  }
  co_return Error{};
}

// Records from the channel out to the senders they name.
awaitable<Error> UDPListener::runOutbound(Context ctx) {
  auto self = shared_from_this();
  while (!ctx.done()) {
    auto [c, cerr] = co_await getUDPChan(ctx);
    if (cerr) {
      if (ctx.done()) break;
      if (cerr.ends_with_eof() || betweenConnections(cerr)) {
        // The connection is on its way out, or the tunnel is between two connections
        // (getSSH answers at once then): look again a little later.
        co_await ctx.sleep(std::chrono::milliseconds(cerr.is(errNoConn()) ? 250 : 50));
        continue;
      }
      co_return logger_.Errorf("outbound-udpchan: %w", cerr);
    }
    RecordView rec;
    Error rerr = co_await c->reader.Read(rec);
    if (ctx.done()) break;
    if (rerr) {
      // The channel's stream ended, its connection failed under it, or the server
      // sent bytes that are no record. Reading it again would only repeat that at
      // once, so the slot is emptied: the next pass opens a fresh channel, or waits
      // for the next connection. Nothing the server sends ends the listener.
      if (rerr.is(ErrRecordDecode())) {
        logger_.Debugf("decode error: %s", rerr);
      } else {
        logger_.Debugf("channel ended: %s", rerr);
      }
      dropChan(c);
      continue;
    }
    // Answers go only to senders that sent here, by the address they sent from: a name
    // or address of the server's choosing is neither resolved nor sent to.
    auto to = senders_.find(std::string(rec.Src));
    if (to == senders_.end()) {
      logger_.Debugf("dropped an answer for %s: not a sender of this listener", common::Printable(rec.Src, 128));
      continue;
    }
    // The payload lives in the reader's buffer until the next read.
    if (Error serr = co_await SendDatagram(socket_, rec.Payload, &to->second.endpoint)) {
      if (ctx.done()) break;
      logger_.Debugf("write error: %s", serr);  // the datagram is lost, as datagrams may be
      continue;
    }
    recv_.fetch_add(rec.Payload.size(), std::memory_order_relaxed);
  }
  co_return Error{};
}

awaitable<common::Result<std::shared_ptr<UDPListener::UDPChan>>> UDPListener::getUDPChan(Context ctx) {
  using Result = common::Result<std::shared_ptr<UDPChan>>;
  if (slot_ && !slotLock_.locked()) co_return Result{slot_, Error{}};
  auto self = shared_from_this();
  // Held while waiting for a connection and the channel: never two opens at once.
  if (!co_await slotLock_.lock(ctx)) co_return Result{nullptr, Error::New("context canceled")};
  common::AsyncLockGuard guard(slotLock_);
  if (slot_) co_return Result{slot_, Error{}};
  auto conn = co_await sshTun_->getSSH(ctx);
  if (!conn) co_return Result{nullptr, errNoConn()};
  const std::string target = remote_->Target() + "/udp";
  auto [ch, err] = co_await conn->OpenChannel(
      "quillmoth", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(target.data()), target.size()));
  if (err) co_return Result{nullptr, common::Errorf("ssh-chan error: %s", err)};
  if (watched_ != conn) {
    watched_ = conn;
    common::Spawn(co_await asio::this_coro::executor,
                  [](std::weak_ptr<UDPListener> weak, std::shared_ptr<ssh::Connection> conn) -> awaitable<void> {
                    co_await conn->Wait();
                    auto l = weak.lock();
                    if (!l) co_return;
                    l->logger_.Debugf("lost channel");
                    if (l->slot_ && l->slot_->conn == conn) l->slot_.reset();
                    if (l->watched_ == conn) l->watched_.reset();
                  }(weak_from_this(), conn));
  }
  slot_ = std::make_shared<UDPChan>(conn, ch);
  logger_.Debugf("aquired channel");
  co_return Result{slot_, Error{}};
}

void UDPListener::rememberSender(const std::string& src, const Udp::endpoint& from) {
  auto [it, fresh] = senders_.try_emplace(src);
  it->second.endpoint = from;
  it->second.used = ++senderTick_;
  if (!fresh || senders_.size() <= kMaxListenerSenders) return;
  auto oldest = senders_.begin();
  for (auto i = senders_.begin(); i != senders_.end(); ++i) {
    if (i->second.used < oldest->second.used) oldest = i;
  }
  senders_.erase(oldest);
}

void UDPListener::dropChan(const std::shared_ptr<UDPChan>& c) {
  if (slot_ == c) slot_.reset();
  c->ch->Close();  // a second close only reports that it was closed
}

}  // namespace quillmoth::tunnel
