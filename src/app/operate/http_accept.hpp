#pragma once
// The accept loop of the program's small HTTP servers (the sign-up return, metrics,
// the control socket, the dashboard). Every listener, TCP or Unix, hands its
// connections on as one stream type, so one request loop and one router serve them all.
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "common/asio.hpp"

namespace quillmoth::app {

// A served connection, whatever the listener's address family.
using HTTPStream = boost::beast::basic_stream<asio::generic::stream_protocol>;
using ServeHTTPConnection = std::function<awaitable<void>(HTTPStream)>;

// Accepts on `acceptor` (a TCP or Unix acceptor) for the life of the loop and serves
// each connection with `serve`, at most `max_open` at a time (one more is closed at
// once). Accept errors (e.g. out of descriptors) pause the loop briefly rather than
// spin. Ends when the acceptor is closed.
template <typename Acceptor>
awaitable<void> AcceptHTTPConnections(std::shared_ptr<Acceptor> acceptor, int max_open, ServeHTTPConnection serve) {
  auto ex = co_await asio::this_coro::executor;
  auto open = std::make_shared<int>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kUse);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    if (*open >= max_open) continue;  // the socket closes here
    ++*open;
    asio::generic::stream_protocol::socket generic(std::move(sock));
    asio::co_spawn(ex, serve(HTTPStream(std::move(generic))), [open](const std::exception_ptr&) { --*open; });
  }
}

}  // namespace quillmoth::app
