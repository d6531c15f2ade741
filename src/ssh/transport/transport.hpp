#pragma once
// The SSH transport of a client over any byte stream: version exchange, the binary
// packet protocol through the crypto codec, key exchange and re-keying (started by
// either side at any time), and one writer that batches queued packets into one
// stream write. Runs on one loop thread; packets other than those of the key
// exchange are handed, in order and synchronously, to a PacketHandler.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "ssh/crypto/kex.hpp"
#include "ssh/crypto/packet_codec.hpp"
#include "ssh/messages.hpp"
#include "common/notifier.hpp"
#include "ssh/transport/kex.hpp"

namespace quillmoth::ssh::transport {

// What the last key exchange with a server showed about guessing (RFC 4253 section
// 7: a guessed kex packet counts only when both sides' first kex and host-key
// algorithms agree). Shared by the connections to one server.
struct KexGuessHistory {
  bool known = false;  // an exchange has been seen
  bool right = false;  // a guess would have been right then
};

// Round trips of the handshake, counted from what was exchanged: one each time an
// answer arrives to something sent since the previous answer. Messages sent together
// (pipelined) wait once; an answer that needed no new question costs nothing.
class RoundTrips {
 public:
  void Sent() { pending_ = true; }
  void Answered() {
    if (pending_) ++count_;
    pending_ = false;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
  bool pending_ = false;
};

struct Config {
  std::string version = "SSH-2.0-quillmoth";
  std::vector<std::string> kex, host_key_algorithms, ciphers, macs;  // empty = crypto defaults
  uint64_t rekey_bytes = 0;                                          // 0 = crypto::DefaultRekeyBytes
  common::Duration rekey_interval = std::chrono::hours(1);
  // Judges the server's host key once its signature verified (first exchange; later
  // exchanges must present the same key).
  std::function<common::Error(std::span<const uint8_t> key_blob)> check_host_key;
  // Sends the first kex packet of our first choice with our KEXINIT, before the
  // server's KEXINIT is known, unless the history says the guess would be wrong.
  bool guess_kex = true;
  std::shared_ptr<KexGuessHistory> guess_history;
  // Told when "SSH version" and "key exchange" of the first exchange begin and end.
  std::function<void(std::string_view stage, bool ended)> on_stage;
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // One packet after the first key exchange (other than kex, DISCONNECT, IGNORE,
  // DEBUG, UNIMPLEMENTED); `seq` is its sequence number. An error ends the connection.
  virtual common::Error HandlePacket(std::span<const uint8_t> payload, uint32_t seq) = 0;
  // The connection ended for `err`; called once.
  virtual void HandleEnd(const common::Error& err) = 0;
};

// Bytes of sealed packets waiting for the stream beyond which bulk writers wait, and
// the hard limit past which the connection fails: only messages that answer the peer
// (replies, window adjusts, open results) queue without waiting, so a peer that makes
// us answer while it reads nothing would otherwise grow the queue without end.
inline constexpr size_t kMaxQueuedBytes = 1 << 20;
inline constexpr size_t kHardQueuedBytes = 8 << 20;
// Bytes of messages held during a key exchange beyond which bulk writers wait, and
// the hard limit past which the connection fails.
inline constexpr size_t kMaxHeldBytes = 1 << 20;
inline constexpr size_t kHardHeldBytes = 16 << 20;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(const Executor& ex, common::StreamPtr stream, Config config);
  ~Transport();

  // Exchanges versions, starts the reader and the writer, and completes when the
  // first key exchange is over (or failed). `handler` stays referenced until the end.
  awaitable<common::Error> Start(std::shared_ptr<PacketHandler> handler);

  // Queues a packet: sealed at once, or held in order while a key exchange runs.
  common::Error Queue(std::span<const uint8_t> payload) { return Queue({}, payload); }
  // The same for the payload `head` followed by `data`, sealed from where they lie.
  common::Error Queue(std::span<const uint8_t> head, std::span<const uint8_t> data);
  // Waits until queued and held data are below their limits.
  awaitable<common::Error> WaitWritable();

  // Starts a key exchange unless one is running.
  void StartKex();
  // Ends the connection for `err`; with a reason, a DISCONNECT is sent first.
  void Fail(const common::Error& err, uint32_t disconnect_reason = 0);
  // Closes the stream; an error when the connection had already ended.
  common::Error Close();

  bool ended() const { return static_cast<bool>(end_err_); }
  const Executor& executor() const { return ex_; }
  const std::string& server_version() const { return server_version_; }
  const std::vector<uint8_t>& session_id() const { return session_id_; }
  const Algorithms& algorithms() const { return algs_; }
  uint64_t kex_count() const { return kex_count_; }
  bool strict_kex() const { return strict_; }
  // Whether the first exchange began with a guessed kex packet, and whether the
  // server's KEXINIT made it count.
  bool guessed_kex() const { return guessed_; }
  bool guess_was_right() const { return guess_right_; }
  // The handshake's round trips so far (the layers above count theirs here too).
  RoundTrips& round_trips() { return round_trips_; }
  // When the first exchange ended: messages queued before it went out at this moment.
  std::chrono::steady_clock::time_point first_keys_at() const { return first_keys_at_; }

 private:
  struct KexState {
    bool active = false, got_init = false, sent_newkeys = false, ignore_next = false, guessed = false;
    std::vector<uint8_t> our_init, their_init, client_public;
    std::unique_ptr<crypto::KexMethod> method;
    crypto::DirectionKeys in_keys;
  };

  awaitable<common::Error> ExchangeVersions();
  awaitable<void> ReadLoop(std::shared_ptr<Transport> self);
  awaitable<void> WriteLoop(std::shared_ptr<Transport> self);
  awaitable<void> RekeyTimerLoop(std::shared_ptr<Transport> self);
  common::Error HandleIncoming(std::span<const uint8_t> payload, uint32_t seq);
  // Seals at once, bypassing the hold (kex messages and DISCONNECT).
  void SealNow(std::span<const uint8_t> payload) { SealNow({}, payload); }
  void SealNow(std::span<const uint8_t> head, std::span<const uint8_t> data);
  void SealToOut(std::span<const uint8_t> head, std::span<const uint8_t> data);
  void CountBytes(size_t n);

  // handshake.cpp
  common::Error HandleKexPacket(std::span<const uint8_t> payload);
  common::Error HandleKexInit(std::span<const uint8_t> payload);
  common::Error HandleKexReply(std::span<const uint8_t> payload);
  common::Error HandleNewKeys();
  std::vector<uint8_t> BuildKexInit(bool guess) const;
  // Our KEXINIT of the first exchange and, when guessing, the kex packet that follows it.
  void BeginFirstKex();
  bool ShouldGuess() const;

  Executor ex_;
  common::StreamPtr stream_;
  Config config_;
  std::shared_ptr<PacketHandler> handler_;

  crypto::PacketSealer sealer_;
  crypto::PacketOpener opener_;
  // Sealed packets: out_[0, out_len_) waits for the writer, writing_ is on the wire.
  // Sizes only grow (SealInto fills them), so steady state has no allocation and no
  // zero-filling.
  std::vector<uint8_t> out_, writing_, held_;
  size_t out_len_ = 0, writing_len_ = 0;
  bool writing_now_ = false, close_after_flush_ = false;
  common::Notifier write_signal_, drained_signal_, kex_signal_;
  asio::steady_timer rekey_timer_, flush_timer_;

  std::string server_version_;
  std::vector<uint8_t> session_id_, host_key_;
  Algorithms algs_;
  KexState kex_;
  bool first_kex_done_ = false, strict_ = false, early_noise_ = false, guessed_ = false, guess_right_ = false;
  RoundTrips round_trips_;
  std::chrono::steady_clock::time_point first_keys_at_;
  uint64_t packets_in_ = 0, kex_count_ = 0, bytes_since_kex_ = 0, rekey_limit_ = 0;
  std::chrono::steady_clock::time_point last_kex_time_;
  common::Error end_err_;
};

}  // namespace quillmoth::ssh::transport
