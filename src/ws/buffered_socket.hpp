#pragma once
// The TCP socket under the server connection's TLS, with two buffers that cut system
// calls: reads take up to 256 KiB from the kernel at once and hand it out to the TLS
// layer's small (one-record) reads; and while corked, writes are kept in memory and go
// out in one send when uncorked. Without them the TLS layer makes one send (and one
// wake-up) per 16 KiB record and one receive per record.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <vector>

#include "common/asio.hpp"

namespace quillmoth::ws {

class BufferedSocket {
 public:
  using Tcp = asio::ip::tcp;
  using executor_type = Tcp::socket::executor_type;
  using next_layer_type = Tcp::socket;
  using lowest_layer_type = Tcp::socket::lowest_layer_type;

  static constexpr size_t kReadAhead = 256 * 1024;

  explicit BufferedSocket(Tcp::socket socket) : sock_(std::move(socket)) {}
  BufferedSocket(BufferedSocket&&) = default;
  BufferedSocket& operator=(BufferedSocket&&) = default;

  executor_type get_executor() { return sock_.get_executor(); }
  Tcp::socket& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }

  // From here on, writes complete at once into memory; Uncork sends them.
  void Cork() { corked_ = true; }
  // Sends what was kept (also what is written meanwhile), then lets writes through
  // again. The first send error, if any.
  awaitable<ErrorCode> Uncork();

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const MutableBuffers& buffers) { start_read(std::move(handler), buffers); }, token,
        buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!corked_) {
            sock_.async_write_some(buffers, std::move(handler));
            return;
          }
          size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const auto* p = static_cast<const uint8_t*>(asio::const_buffer(*it).data());
            pending_.insert(pending_.end(), p, p + asio::const_buffer(*it).size());
            n += asio::const_buffer(*it).size();
          }
          complete_later(std::move(handler), n);
        },
        token, buffers);
  }

 private:
  template <typename Handler, typename MutableBuffers>
  void start_read(Handler handler, const MutableBuffers& buffers) {
    // An empty read completes at once, as a socket's does: nothing may wait on it.
    if (asio::buffer_size(buffers) == 0) {
      complete_later(std::move(handler), 0);
      return;
    }
    if (taken_ >= have_) {
      // Nothing kept: one receive of up to kReadAhead, straight into the caller's
      // buffers when they are that large already.
      if (asio::buffer_size(buffers) >= kReadAhead) {
        sock_.async_read_some(buffers, std::move(handler));
        return;
      }
      if (ahead_.size() < kReadAhead) ahead_.resize(kReadAhead);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler, sock_.get_executor());
      sock_.async_read_some(
          asio::buffer(ahead_),
          asio::bind_cancellation_slot(
              slot, asio::bind_executor(ex, [this, buffers, handler = std::move(handler)](ErrorCode ec,
                                                                                           size_t got) mutable {
                taken_ = 0;
                have_ = got;
                const size_t n = asio::buffer_copy(buffers, asio::buffer(ahead_.data(), have_));
                taken_ = n;
                std::move(handler)(n > 0 ? ErrorCode{} : ec, n);
              })));
      return;
    }
    const size_t n = asio::buffer_copy(buffers, asio::buffer(ahead_.data() + taken_, have_ - taken_));
    taken_ += n;
    complete_later(std::move(handler), n);
  }

  // An operation that finished without waiting still completes through the executor,
  // never inside the call that started it.
  template <typename Handler>
  void complete_later(Handler handler, size_t n) {
    auto ex = asio::get_associated_executor(handler, sock_.get_executor());
    asio::post(ex, [handler = std::move(handler), n]() mutable { std::move(handler)(ErrorCode{}, n); });
  }

  Tcp::socket sock_;
  std::vector<uint8_t> ahead_;  // read ahead: bytes [taken_, have_) not handed out yet
  size_t taken_ = 0, have_ = 0;
  // Written while corked and not sent yet; sending_ is what Uncork is sending. Both keep
  // their capacity, so a busy connection allocates them once.
  std::vector<uint8_t> pending_, sending_;
  bool corked_ = false;
};

// The WebSocket's closing handshake ends the TCP connection under the TLS as usual
// (found by argument-dependent lookup).
inline void teardown(boost::beast::role_type role, BufferedSocket& s, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}
template <typename Handler>
void async_teardown(boost::beast::role_type role, BufferedSocket& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillmoth::ws
