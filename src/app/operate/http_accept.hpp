#pragma once
// The accept loop of the program's small HTTP servers (the sign-up return, metrics).
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/asio.hpp"

namespace quillmoth::app {

using ServeHTTPConnection = std::function<awaitable<void>(boost::beast::tcp_stream)>;

// Accepts on `acceptor` for the life of the loop and serves each connection with
// `serve`, at most `max_open` at a time (one more is closed at once). Accept errors
// (e.g. out of descriptors) pause the loop briefly rather than spin.
awaitable<void> AcceptHTTPConnections(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, int max_open,
                                      ServeHTTPConnection serve);

}  // namespace quillmoth::app
