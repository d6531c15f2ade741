#include "ws/ws_conn.hpp"

#include <boost/beast/websocket/ssl.hpp>

#include "common/net_error.hpp"

namespace quillmoth::ws {
namespace {

const common::Error& timeout_error() {
  static const common::Error e = common::Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  return e;
}

}  // namespace

common::Error WsError(const boost::system::error_code& ec) {
  namespace we = beast::websocket;
  if (ec == we::error::closed) return common::Error::FromCode(ec, "websocket: close 1000 (normal)");
  return common::IoError(ec);
}

template <typename Next>
WsConn<Next>::WsConn(beast::websocket::stream<Next> ws, size_t max_read) : ws_(std::move(ws)), max_read_(max_read) {
  ws_.binary(true);
  ws_.auto_fragment(false);
  ws_.read_message_max(0);
  ErrorCode ec;
  auto l = socket().local_endpoint(ec);
  if (!ec) local_ = common::EndpointText(l);
  auto r = socket().remote_endpoint(ec);
  if (!ec) remote_ = common::EndpointText(r);
}

template <typename Next>
WsConn<Next>::~WsConn() {
  ErrorCode ec;
  socket().close(ec);
}

template <typename Next>
common::Tcp::socket& WsConn<Next>::socket() {
  if constexpr (std::is_same_v<Next, common::Tcp::socket>) {
    return ws_.next_layer();
  } else {
    return ws_.next_layer().next_layer();
  }
}

template <typename Next>
awaitable<common::IoResult> WsConn<Next>::Read(std::span<uint8_t> buf) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (read_deadline_ <= TimePoint::clock::now()) co_return common::IoResult{0, timeout_error()};
  if (max_read_ > 0 && buf.size() > max_read_) buf = buf.first(max_read_);
  ErrorCode ec;
  size_t n = 0;
  if (read_deadline_ == TimePoint::max()) {
    std::tie(ec, n) = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  } else {
    asio::steady_timer timer(socket().get_executor(), read_deadline_);
    auto res = co_await (ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse) || timer.async_wait(kUse));
    if (res.index() == 1) co_return common::IoResult{0, timeout_error()};
    std::tie(ec, n) = std::get<0>(res);
  }
  if (closed_) co_return common::IoResult{n, common::ErrClosed()};
  co_return common::IoResult{n, ec ? WsError(ec) : common::Error{}};
}

template <typename Next>
awaitable<common::IoResult> WsConn<Next>::Write(std::span<const uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return common::IoResult{0, common::ErrClosed()};
  if (write_deadline_ <= TimePoint::clock::now()) co_return common::IoResult{0, timeout_error()};
  ErrorCode ec;
  if (write_deadline_ == TimePoint::max()) {
    std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kUse);
  } else {
    asio::steady_timer timer(socket().get_executor(), write_deadline_);
    auto res = co_await (ws_.async_write(asio::buffer(data.data(), data.size()), kUse) || timer.async_wait(kUse));
    if (res.index() == 1) co_return common::IoResult{0, timeout_error()};
    std::tie(ec, std::ignore) = std::get<0>(res);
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
  socket().shutdown(common::Tcp::socket::shutdown_both, ec);
  socket().close(ec);
  return {};
}

template <typename Next>
common::Error WsConn<Next>::SetReadDeadline(TimePoint t) {
  read_deadline_ = t;
  return {};
}

template <typename Next>
common::Error WsConn<Next>::SetWriteDeadline(TimePoint t) {
  write_deadline_ = t;
  return {};
}

template <typename Next>
common::Error WsConn<Next>::SetDeadline(TimePoint t) {
  if (auto e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

template class WsConn<common::Tcp::socket>;
template class WsConn<boost::asio::ssl::stream<common::Tcp::socket>>;

}  // namespace quillmoth::ws
