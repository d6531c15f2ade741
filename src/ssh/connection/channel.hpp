#pragma once
// One SSH channel (RFC 4254 section 5) as a byte stream: flow control both ways,
// EOF and CLOSE, data handed to a waiting reader straight from the packet.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/stream.hpp"
#include "ssh/messages.hpp"
#include "ssh/connection/window_tuner.hpp"
#include "common/notifier.hpp"

namespace quillmoth::ssh::connection {

inline constexpr uint32_t kWindowSize = kTunerInitialWindow;  // our initial window; the tuner grows it
// Largest data we accept in one packet. Above the usual 32 KiB: a server then moves
// bulk data in a quarter of the packets, and so of the messages and system calls on
// both sides (the total stays well under the 256 KiB every packet layer takes).
inline constexpr uint32_t kMaxPacket = 128 << 10;
inline constexpr uint32_t kMaxSendPacket = 64 << 10;
inline constexpr size_t kChunkSize = 32 << 10;
inline constexpr size_t kMaxWriteTo = 256 << 10;

class Mux;
class NewChannel;

// Fixed-size buffers shared by the channels of one connection: data waiting for a
// reader costs no allocation in steady state, and an idle channel holds none.
class ChunkPool {
 public:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    uint32_t begin = 0, end = 0;
  };
  Chunk Get();
  void Put(Chunk c);

 private:
  static constexpr size_t kKeepFree = 32;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

class Channel final : public common::ByteStream, public std::enable_shared_from_this<Channel> {
 public:
  // Takes a slot (its local id) in `mux`; the open itself is the caller's.
  Channel(std::shared_ptr<Mux> mux, std::string type);
  ~Channel() override;

  awaitable<common::IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override;
  // Writes what arrived straight from the chunks it sits in (up to kMaxWriteTo at a
  // time): no copy into a reader's buffer, one gather write for many packets.
  bool OffersWriteTo() const override { return true; }
  awaitable<common::Transfer> WriteTo(common::ByteStream& to) override;
  // Sends CLOSE (once); pending and later operations fail.
  common::Error Close() override;
  // Sends EOF: no more data from us.
  common::Error CloseWrite() override;
  // Lets the peer send `n` more bytes than the window offered so far.
  common::Error ExtendWindow(uint32_t n);

  uint32_t id() const { return local_id_; }
  // The window offered in all (grown by the tuner, or by ExtendWindow).
  uint32_t window_size() const { return window_size_; }
  const std::string& type() const { return type_; }

  // The multiplexer's side, not the owner's.
  // A channel the peer opened, confirmed by us offering `initial_window` bytes.
  void Accepted(uint32_t remote_id, uint32_t window, uint32_t max_packet, uint32_t initial_window);
  // Waits for the peer's answer to our open: (true, {}) once open, else the refusal or
  // the connection's end.
  awaitable<common::Error> WaitOpened();
  // One message addressed to this channel (numbers 91 to 100); an error is a protocol
  // violation that ends the connection.
  common::Error HandleMessage(uint8_t type, std::span<const uint8_t> payload);
  // The connection ended: every operation fails with `err` from now on.
  void OnEnd(const common::Error& err);

 private:
  enum class State { Opening, Open, Failed };

  common::Error OnData(Bytes data);
  common::Error OnExtendedData(size_t n);
  common::Error OnWindowAdjust(uint32_t n);
  void OnEOF();
  void OnClose();
  void Opened(uint32_t remote_id, uint32_t window, uint32_t max_packet);
  // Gives the local id back to the multiplexer once both sides have closed.
  void Detach();
  void MaybeAdjustWindow();
  void ReleaseChunks();
  common::Error Send(std::span<const uint8_t> payload);
  common::Error WriteError() const;
  // Why nothing more can be read (end, close, failure), or no error while data may come.
  common::Error ReadEnd() const;

  std::shared_ptr<Mux> mux_;
  uint32_t local_id_;
  const std::string type_;
  uint32_t remote_id_ = 0;
  State state_ = State::Opening;
  common::Error open_err_, conn_err_;

  uint64_t remote_window_ = 0;
  uint32_t remote_max_packet_ = 0;
  uint32_t local_window_ = kWindowSize;
  uint32_t window_size_ = kWindowSize;  // the window offered in all: adjusts keep it full
  uint32_t consumed_ = 0;  // read by the owner, not yet given back to the peer
  WindowTuner tuner_;
  // Times one window adjust: data past `adjust_mark_` (in bytes received in all) needs
  // it, so its first byte comes at least a round trip after the adjust went out.
  uint64_t received_total_ = 0, adjust_mark_ = 0;
  bool adjust_timed_ = false;
  TunerClock::time_point adjust_sent_{};

  std::vector<ChunkPool::Chunk> chunks_;
  size_t buffered_ = 0;
  std::span<uint8_t> reader_buf_;  // a waiting reader's buffer, filled straight from packets
  size_t reader_got_ = 0;
  bool reader_waiting_ = false;

  bool eof_received_ = false, close_received_ = false, eof_sent_ = false, close_sent_ = false;
  bool closed_by_us_ = false, detached_ = false;
  common::Notifier signal_;
};

}  // namespace quillmoth::ssh::connection
