#include "ws/ws_conn.hpp"

#include "net/io_error.hpp"

namespace quillmoth::ws {

common::Error WsError(const boost::system::error_code& ec) {
  namespace we = beast::websocket;
  if (ec == we::error::closed) return common::Error::FromCode(ec, "websocket: close 1000 (normal)");
  return net::IoError(ec);
}

template <typename Next>
WsConn<Next>::WsConn(beast::websocket::stream<Next> ws, size_t max_read) : ws_(std::move(ws)), max_read_(max_read) {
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
  // The library writes a message in pieces: over TLS, they leave together.
  if constexpr (kCorks) ws_.next_layer().Cork();
  auto [ec, written] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUse);
  (void)written;  // a message goes whole or not at all
  if constexpr (kCorks) {
    auto [sent] = co_await ws_.next_layer().async_flush(kUse);
    if (!ec) ec = sent;
  }
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (ec) co_return common::IoResult{0, WsError(ec)};
  co_return common::IoResult{data.size(), {}};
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
