#include "ws/buffered_socket.hpp"

#include <boost/asio/write.hpp>

namespace quillmoth::ws {

awaitable<ErrorCode> BufferedSocket::Uncork() {
  // Writes that come in while a send is under way (a pong, TLS's own messages) stay
  // kept, so that nothing overtakes or splits what is being sent.
  ErrorCode first;
  while (!pending_.empty()) {
    sending_.swap(pending_);
    pending_.clear();
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(sending_), kUse);
    sending_.clear();
    if (ec) {
      first = ec;
      break;
    }
  }
  pending_.clear();
  corked_ = false;
  co_return first;
}

}  // namespace quillmoth::ws
