#include "ws/ws_conn.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "net/io_error.hpp"

namespace quillmoth::ws {

common::Error WsError(const boost::system::error_code& ec) {
  namespace we = beast::websocket;
  if (ec == we::error::closed) return common::Error::FromCode(ec, "websocket: close 1000 (normal)");
  return net::IoError(ec);
}

template <typename Next>
WsConn<Next>::WsConn(beast::websocket::stream<Next> ws, size_t max_read, size_t max_frame)
    : ws_(std::move(ws)), max_read_(max_read), max_frame_(std::max<size_t>(max_frame, 1)) {
  ws_.binary(true);
  ws_.auto_fragment(false);
  ws_.read_message_max(0);
  ErrorCode ec;
  auto l = socket().local_endpoint(ec);
  if (!ec) local_ = net::EndpointText(l);
  auto r = socket().remote_endpoint(ec);
  if (!ec) remote_ = net::EndpointText(r);
}

template <typename Next>
WsConn<Next>::~WsConn() {
  ErrorCode ec;
  socket().close(ec);
}

template <typename Next>
net::Tcp::socket& WsConn<Next>::socket() {
  if constexpr (std::is_same_v<Next, net::Tcp::socket>) {
    return ws_.next_layer();
  } else {
    return ws_.next_layer().next_layer();
  }
}

template <typename Next>
awaitable<common::IoResult> WsConn<Next>::Read(std::span<uint8_t> buf) {
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (max_read_ > 0 && buf.size() > max_read_) buf = buf.first(max_read_);
  auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  if (closed_) co_return common::IoResult{n, common::ErrClosed()};
  co_return common::IoResult{n, ec ? WsError(ec) : common::Error{}};
}

template <typename Next>
awaitable<common::IoResult> WsConn<Next>::Write(std::span<const uint8_t> data) {
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if constexpr (kOwnFrames) co_return co_await WriteFrames(data);
  auto [ec, written] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUse);
  (void)written;  // a message goes whole or not at all
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (ec) co_return common::IoResult{0, WsError(ec)};
  co_return common::IoResult{data.size(), {}};
}

template <typename Next>
awaitable<common::IoResult> WsConn<Next>::WriteFrames(std::span<const uint8_t> data)
  requires kOwnFrames
{
  size_t done = 0;
  do {
    // One whole message, masked with a fresh key, built here and handed to TLS in one
    // call, so that nothing the library writes meanwhile (a pong) can land inside it.
    const size_t n = std::min(data.size() - done, max_frame_);
    auto [key, kerr] = NextMaskKey();
    if (kerr) co_return common::IoResult{0, kerr};
    if (frame_capacity_ < kMaxFrameHead + n) {
      frame_capacity_ = kMaxFrameHead + n;
      frame_ = std::make_unique_for_overwrite<uint8_t[]>(frame_capacity_);
    }
    const size_t h = PutFrameHead(frame_.get(), n, key);
    MaskCopy(frame_.get() + h, data.data() + done, n, key);
    ErrorCode ec = ws_.next_layer().WriteNow({frame_.get(), h + n});
    if (!ec) std::tie(ec) = co_await ws_.next_layer().async_flush(kUse);
    if (closed_) co_return common::IoResult{0, common::ErrClosed()};
    if (ec) co_return common::IoResult{0, WsError(ec)};
    done += n;
  } while (done < data.size());
  co_return common::IoResult{data.size(), {}};
}

template <typename Next>
common::Result<MaskKey> WsConn<Next>::NextMaskKey() {
  // From a pool filled by the system's generator, one call per 64 keys.
  if (keys_used_ == sizeof(keys_)) {
    if (RAND_bytes(keys_, sizeof(keys_)) != 1) {
      return {{}, common::Error::New("websocket: no random bytes for the mask key")};
    }
    keys_used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), keys_ + keys_used_, key.size());
  keys_used_ += key.size();
  return {key, {}};
}

template <typename Next>
common::Error WsConn<Next>::Close() {
  if (closed_) return common::ErrClosed();
  closed_ = true;
  ErrorCode ec;
  socket().shutdown(net::Tcp::socket::shutdown_both, ec);
  socket().close(ec);
  return {};
}

template class WsConn<net::Tcp::socket>;
template class WsConn<net::TlsSocket>;

}  // namespace quillmoth::ws
