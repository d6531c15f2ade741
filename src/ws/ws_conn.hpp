#pragma once
// A WebSocket connection as a byte stream: every write is one binary message; reads
// deliver message payloads in order, a long message over several reads, never bytes
// of two messages in one read. Close closes the network connection at once.
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <type_traits>

#include "common/result.hpp"
#include "common/stream.hpp"
#include "net/tcp_stream.hpp"
#include "ws/frame_mask.hpp"
#include "ws/tls_teardown.hpp"

namespace quillmoth::ws {

namespace beast = boost::beast;

template <typename Next>
class WsConn final : public common::Conn {
 public:
  // max_read: the most one Read takes (0: the caller's whole buffer); max_frame: the
  // largest message one write sends (longer writes go as several messages).
  explicit WsConn(beast::websocket::stream<Next> ws, size_t max_read = 0, size_t max_frame = 256 * 1024);
  ~WsConn() override;

  awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override;
  common::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  net::Tcp::socket& socket();
  // Over our TLS socket, data messages are framed and masked here (the library frames
  // pings, pongs and closes).
  static constexpr bool kOwnFrames = std::is_same_v<Next, net::TlsSocket>;
  awaitable<common::IoResult> WriteFrames(std::span<const uint8_t> data)
    requires kOwnFrames;
  common::Result<MaskKey> NextMaskKey();
  beast::websocket::stream<Next> ws_;
  std::string local_, remote_;
  size_t max_read_, max_frame_;
  std::unique_ptr<uint8_t[]> frame_;  // the message being written: header, masked payload
  size_t frame_capacity_ = 0;
  uint8_t keys_[256];  // random bytes for mask keys; [keys_used_, end) not used yet
  size_t keys_used_ = sizeof(keys_);
  bool closed_ = false;
};

using PlainWsConn = WsConn<net::Tcp::socket>;
using SecureWsConn = WsConn<net::TlsSocket>;

// A WebSocket library error as the program's error value.
common::Error WsError(const boost::system::error_code& ec);

}  // namespace quillmoth::ws
