#pragma once
// A TCP connection as a Conn.
#include <boost/asio/ip/tcp.hpp>

#include "net/core_types.hpp"

namespace quillmoth::net {

using Tcp = asio::ip::tcp;

// "host:port" text of an endpoint, IPv6 hosts in brackets.
std::string EndpointText(const Tcp::endpoint& ep);
// The same of a socket's own or peer's address; empty when it has none.
std::string LocalText(const Tcp::socket& s);
std::string RemoteText(const Tcp::socket& s);

class TcpStream final : public Conn {
 public:
  explicit TcpStream(Tcp::socket socket);
  ~TcpStream() override;

  awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<IoResult> Write(std::span<const uint8_t> data) override;
  awaitable<IoResult> WriteAll(std::span<const std::span<const uint8_t>> pieces) override;
  Error Close() override;
  Error CloseWrite() override;

  // Asked of the socket when wanted: most connections never ask, and the two
  // system calls would cost every one of them.
  std::string LocalAddr() const override { return LocalText(socket_); }
  std::string RemoteAddr() const override { return RemoteText(socket_); }

  Tcp::socket& socket() { return socket_; }

 private:
  Tcp::socket socket_;
  bool closed_ = false;
};

// Splits "host:port" (IPv6 host in brackets); false when there is no port.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Resolves and connects to "host:port" (the first address that answers). The dial
// has no time limit of its own; it ends early when `ctx` ends.
awaitable<Result<std::unique_ptr<TcpStream>>> DialTCP(const Context& ctx, std::string_view hostport);

// Sets TCP_NODELAY; every socket the program opens or accepts gets it.
void SetNoDelay(Tcp::socket& s);

}  // namespace quillmoth::net
