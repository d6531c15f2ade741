/*
 * Accepts TCP connections in an endless loop and starts one coroutine for each, with no more than
 * max_open running at a time.
 */
#include "app/operate/http_accept.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillmoth::app {

awaitable<void> AcceptHTTPConnections(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, int max_open,
                                      ServeHTTPConnection serve) {
  auto ex = co_await asio::this_coro::executor;
  // Each completion callback holds a share of the count, so a connection that ends late still has
  // a valid integer to decrement.
  auto open = std::make_shared<int>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kUse);
    if (ec) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kUse);
      continue;
    }
    if (*open >= max_open) continue;  // the socket closes here
    ++*open;
    asio::co_spawn(ex, serve(boost::beast::tcp_stream(std::move(sock))),
                   [open](const std::exception_ptr&) { --*open; });
  }
}

}  // namespace quillmoth::app
