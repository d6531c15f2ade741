#pragma once
// The listening socket of a local HTTP endpoint named by a setting (the metrics
// endpoint, the dashboard), opened before the loop runs so that a bad address ends the
// command before anything goes to the network.
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"

namespace quillmoth::app {

struct TCPListener {
  int fd = -1;  // -1: none
  asio::ip::tcp::endpoint endpoint;
  std::string origin;  // where the address came from, for messages
};

// Binds and listens on `value` ("host:port", "[v6]:port", or ":port" for 127.0.0.1;
// names are resolved; port 0 takes a free one, which the endpoint then names). A
// malformed address or one that cannot be bound ends the process with status 1 and a
// line naming `origin`, where the address came from.
TCPListener OpenTCPListener(const std::string& value, const std::string& origin);

// Hands the listening socket over to an acceptor on `ex`; the listener holds none
// after. A failure ends the process with a line naming the listener's origin.
std::shared_ptr<asio::ip::tcp::acceptor> TakeAcceptor(TCPListener& l, const Executor& ex);

// The address as a client writes it in a URL and in Host: "127.0.0.1:4040", "[::1]:4040".
std::string EndpointText(const asio::ip::tcp::endpoint& e);

}  // namespace quillmoth::app
