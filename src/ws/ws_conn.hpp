#pragma once
// A WebSocket connection over plain TCP as a byte stream, framed by the library: every
// write is one binary message; reads deliver message payloads in order, a long message
// over several reads, never bytes of two messages in one read. Close closes the network
// connection at once. (Over TLS, TlsWsConn does the framing itself.)
#include <boost/beast/websocket/stream.hpp>

#include "common/stream.hpp"
#include "net/tcp_stream.hpp"

namespace quillmoth::ws {

namespace beast = boost::beast;

class WsConn final : public common::Conn {
 public:
  // max_read: the most one Read takes (0: the caller's whole buffer).
  explicit WsConn(beast::websocket::stream<net::Tcp::socket> ws, size_t max_read = 0);
  ~WsConn() override;

  awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override;
  common::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  beast::websocket::stream<net::Tcp::socket> ws_;
  std::string local_, remote_;
  size_t max_read_;
  bool closed_ = false;
};

// A WebSocket library error as the program's error value.
common::Error WsError(const boost::system::error_code& ec);

}  // namespace quillmoth::ws
