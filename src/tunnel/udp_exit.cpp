#include "tunnel/udp_exit.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "common/error_text.hpp"
#include "common/tasks.hpp"
#include "settings/env.hpp"
#include "tunnel/udp_listener.hpp"
#include "tunnel/udp_record_stream.hpp"
#include "tunnel/udp_socket.hpp"

namespace quillmoth::tunnel {

using common::Error;

namespace {

using SocketPtr = std::shared_ptr<Udp::socket>;

class UDPExit : public std::enable_shared_from_this<UDPExit> {
 public:
  UDPExit(const common::Logger& l, std::shared_ptr<ssh::Channel> ch, std::string address, size_t maxMTU)
      : l_(l), address_(std::move(address)), maxMTU_(maxMTU), reader_(ch), writer_(ch) {}

  awaitable<Error> handleWrite();
  void closeAll();

 private:
  struct Dialed {
    SocketPtr sock;
    bool fresh = false;
    Error err;
  };
  awaitable<Dialed> dial(const std::string& src);
  awaitable<void> handleRead(std::string src, SocketPtr sock);

  common::Logger l_;
  std::string address_;
  size_t maxMTU_;
  RecordReader reader_;
  RecordWriter writer_;
  // Makes room for one more sender: the socket of the sender heard from least
  // recently is closed (its reader ends), so the server cannot pin descriptors by
  // naming ever new senders.
  void evictOldest();

  struct Conn {
    SocketPtr sock;
    uint64_t used = 0;  // tick of the last datagram either way
  };
  // udpConns: sender text -> the socket that speaks to the target for it.
  std::mutex mu_;
  std::map<std::string, Conn> conns_;
  uint64_t tick_ = 0;
};

awaitable<Error> UDPExit::handleWrite() {
  RecordView rec;
  if (Error err = co_await reader_.Read(rec)) co_return err;
  std::string src(rec.Src);
  // No read happens before the send below, so the payload view stays valid.
  Dialed d = co_await dial(src);
  if (d.err) co_return d.err;
  if (d.fresh) common::Spawn(co_await asio::this_coro::executor, handleRead(src, d.sock));
  co_return co_await SendDatagram(*d.sock, rec.Payload, nullptr);
}

void UDPExit::evictOldest() {
  auto oldest = conns_.begin();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->second.used < oldest->second.used) oldest = it;
  }
  if (oldest == conns_.end()) return;
  ErrorCode ignored;
  oldest->second.sock->close(ignored);
  conns_.erase(oldest);
}

awaitable<UDPExit::Dialed> UDPExit::dial(const std::string& src) {
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(src); it != conns_.end()) {
      it->second.used = ++tick_;
      co_return Dialed{it->second.sock, false, Error{}};
    }
  }
  // Resolved for every new socket: a host name may move.
  auto [ep, err] = co_await ResolveUDP(address_);
  if (err) co_return Dialed{nullptr, false, common::Errorf("dial udp %s: %s", address_, err)};
  auto sock = std::make_shared<Udp::socket>(co_await asio::this_coro::executor);
  ErrorCode ec;
  sock->open(ep.protocol(), ec);
  if (!ec) sock->connect(ep, ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) co_return Dialed{nullptr, false, common::Errorf("dial udp %s: %s", address_, common::ErrorCodeText(ec))};
  std::lock_guard lock(mu_);
  if (conns_.size() >= kMaxUDPConns) {
    l_.Debugf("exceeded max udp connections (%d)", kMaxUDPConns);
    evictOldest();
  }
  conns_[src] = Conn{sock, ++tick_};
  co_return Dialed{sock, true, Error{}};
}

// Answers of the target for one sender, until the target stays quiet for
// UDP_DEADLINE or the socket fails.
awaitable<void> UDPExit::handleRead(std::string src, SocketPtr sock) {
  auto self = shared_from_this();
  struct Remove {
    UDPExit* e;
    const std::string& src;
    const SocketPtr& sock;
    ~Remove() {
      std::lock_guard lock(e->mu_);
      if (auto it = e->conns_.find(src); it != e->conns_.end() && it->second.sock == sock) e->conns_.erase(it);
    }
  } remove{this, src, sock};
  std::vector<uint8_t> buf(maxMTU_);
  for (;;) {
    const auto deadline =
        std::chrono::steady_clock::now() + settings::EnvDuration("UDP_DEADLINE", std::chrono::seconds(15));
    auto r = co_await RecvDatagram(*sock, buf, nullptr, deadline);
    if (r.err.is(ErrDeadline())) co_return;
    if (r.err) {
      // A socket closed because the channel ended says so too ("use of closed network connection").
      if (!r.err.is(common::ErrEOF())) l_.Debugf("read error: %s", r.err);
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(src); it != conns_.end() && it->second.sock == sock) it->second.used = ++tick_;
    }
    auto [n, werr] = co_await writer_.Write(src, std::span<const uint8_t>(buf.data(), r.value));
    if (werr) {
      l_.Debugf("encode error: %s", werr);
      co_return;
    }
  }
}

void UDPExit::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [src, conn] : conns_) {
    ErrorCode ignored;
    conn.sock->close(ignored);
  }
  conns_.clear();
}

}  // namespace

awaitable<Error> handleUDP(const common::Logger& l, std::shared_ptr<ssh::Channel> ch, const std::string& address) {
  const size_t maxMTU = UDPMaxSize();
  l.Debugf("UDP max size: %d bytes", maxMTU);
  auto exit = std::make_shared<UDPExit>(l, std::move(ch), address, maxMTU);
  struct CloseAll {
    UDPExit* e;
    ~CloseAll() { e->closeAll(); }
  } closer{exit.get()};
  for (;;) {
    if (Error err = co_await exit->handleWrite()) co_return err;
  }
}

}  // namespace quillmoth::tunnel
