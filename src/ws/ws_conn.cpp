/*
 * Adapts Beast's WebSocket stream to the program's connection interface; Close sets closed_, which
 * Read and Write check before and after each wait, so a local close is reported as ErrClosed
 * rather than as the cancelled operation's error.
 */
#include "ws/ws_conn.hpp"

#include "net/io_error.hpp"

namespace quillmoth::ws {

common::Error WsError(const boost::system::error_code& ec) {
  namespace we = beast::websocket;
  if (ec == we::error::closed) return common::Error::FromCode(ec, "websocket: close 1000 (normal)");
  return net::IoError(ec);
}

WsConn::WsConn(beast::websocket::stream<net::Tcp::socket> ws, size_t max_read)
    : ws_(std::move(ws)), max_read_(max_read) {
  ws_.binary(true);
  // Each message goes out as one frame; otherwise the library may split it by its write buffer's
  // size.
  ws_.auto_fragment(false);
  // 0 lifts the library's message size limit, past which a read would fail.
  ws_.read_message_max(0);
  // Taken while the socket is open: a closed one has no endpoints to ask for.
  local_ = net::LocalText(ws_.next_layer());
  remote_ = net::RemoteText(ws_.next_layer());
}

WsConn::~WsConn() {
  ErrorCode ec;
  ws_.next_layer().close(ec);
}

awaitable<common::IoResult> WsConn::Read(std::span<uint8_t> buf) {
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  // With max_read_ 4096, a 65536-byte buffer is cut to 4096.
  if (max_read_ > 0 && buf.size() > max_read_) buf = buf.first(max_read_);
  auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  if (closed_) co_return common::IoResult{n, common::ErrClosed()};
  co_return common::IoResult{n, ec ? WsError(ec) : common::Error{}};
}

awaitable<common::IoResult> WsConn::Write(std::span<const uint8_t> data) {
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  auto [ec, written] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUse);
  (void)written;  // a message goes whole or not at all
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (ec) co_return common::IoResult{0, WsError(ec)};
  co_return common::IoResult{data.size(), {}};
}

common::Error WsConn::Close() {
  if (closed_) return common::ErrClosed();
  closed_ = true;
  ErrorCode ec;
  // No Close frame is sent; errors are dropped, as the peer may already be gone.
  ws_.next_layer().shutdown(net::Tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
  return {};
}

}  // namespace quillmoth::ws
