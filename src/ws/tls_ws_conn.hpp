#pragma once
// A WebSocket connection over our TLS socket as a byte stream, with the frames read and
// written here rather than by the library (which only does the opening handshake):
// every write is one binary message, masked while it is copied into the frame and
// encrypted in one call; a read delivers the payload of one message at most, and reads
// whose data is already at hand complete without a turn of the event loop (up to a
// bound), so a burst of small messages (window adjusts) is handled in one go. Pings
// are answered with pongs, a close from the server with a close, as the library would.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/stream.hpp"
#include "net/tls_socket.hpp"
#include "ws/frame_mask.hpp"
#include "ws/frame_reader.hpp"

namespace quillmoth::ws {

class TlsWsConn final : public common::Conn {
 public:
  // `received`: bytes that came after the server's handshake answer. max_read: the most
  // one Read takes (0: the caller's whole buffer); max_frame: the largest message one
  // write sends (longer writes go as several messages).
  TlsWsConn(net::TlsSocket tls, std::span<const uint8_t> received, size_t max_read, size_t max_frame);
  ~TlsWsConn() override;

  awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override;
  common::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // Answers a ping or a close; the error that ends reading, if any.
  common::Error OnControl(uint8_t opcode, std::span<const uint8_t> payload);
  // Sends a pong or a close as soon as the socket takes it.
  void SendControl(uint8_t opcode, std::span<const uint8_t> payload);
  // Encrypts one whole frame of `payload`, masked with a fresh key.
  common::Error PutFrame(uint8_t opcode, std::span<const uint8_t> payload);
  common::Result<MaskKey> NextMaskKey();

  net::TlsSocket tls_;
  FrameReader reader_;
  common::Error read_err_;  // once reading ended, every later read's result
  std::string local_, remote_;
  size_t max_read_, max_frame_;
  std::unique_ptr<uint8_t[]> frame_;  // the frame being made: head, masked payload
  size_t frame_capacity_ = 0;
  uint8_t keys_[256];  // random bytes for mask keys; [keys_used_, end) not used yet
  size_t keys_used_ = sizeof(keys_);
  int reads_this_turn_ = 0;
  bool closed_ = false;
  bool close_frame_sent_ = false;  // after our Close frame, no other frame goes
};

}  // namespace quillmoth::ws
