#pragma once
// The connection protocol (RFC 4254) over an authenticated transport: global
// requests both ways, channel opens both ways, and the dispatch of channel messages.
// Packets arrive synchronously from the transport's reader; the owner's side is
// coroutines. Queues towards the owner are bounded: past them requests are refused
// and channel opens rejected.
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ssh/connection/auth.hpp"
#include "ssh/connection/channel.hpp"
#include "ssh/transport/transport.hpp"

namespace quillmoth::ssh::connection {

inline constexpr size_t kMaxQueuedRequests = 64;
inline constexpr size_t kMaxQueuedChannels = 16384;

class Mux;

// A global request from the server. The reply (sent only when wanted) goes out in the
// order the requests came; one dropped unanswered is answered with failure.
class GlobalRequest {
 public:
  GlobalRequest(std::weak_ptr<Mux> mux, std::string type, bool want_reply, Bytes payload, uint64_t seq);
  ~GlobalRequest();
  GlobalRequest(const GlobalRequest&) = delete;
  GlobalRequest& operator=(const GlobalRequest&) = delete;

  const std::string& type() const { return type_; }
  bool want_reply() const { return want_reply_; }
  std::span<const uint8_t> payload() const { return payload_; }
  common::Error Reply(bool ok, std::span<const uint8_t> payload = {});

 private:
  std::weak_ptr<Mux> mux_;
  std::string type_;
  bool want_reply_;
  std::vector<uint8_t> payload_;
  uint64_t seq_;
  bool replied_ = false;
};

// A channel the server asks to open; dropped unanswered, it is rejected.
class NewChannel {
 public:
  NewChannel(std::weak_ptr<Mux> mux, const ChannelOpenMsg& m);
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& type() const { return type_; }
  std::span<const uint8_t> extra_data() const { return extra_; }
  // Confirms the open offering `initial_window` bytes; a channel that cannot use its
  // data yet offers less and grows it later (Channel::ExtendWindow).
  common::Result<std::shared_ptr<Channel>> Accept(uint32_t initial_window = kWindowSize);
  common::Error Reject(uint32_t reason_code, std::string_view description);

 private:
  std::weak_ptr<Mux> mux_;
  std::string type_;
  std::vector<uint8_t> extra_;
  uint32_t remote_id_, window_, max_packet_;
  bool answered_ = false;
};

class Mux final : public transport::PacketHandler, public std::enable_shared_from_this<Mux> {
 public:
  explicit Mux(std::shared_ptr<transport::Transport> t);
  ~Mux() override;

  // Runs password authentication; the error of a refusal says "unable to authenticate".
  awaitable<common::Error> Authenticate(std::string user, std::string password);
  // The same in two halves: the requests are queued at once (the transport holds them
  // until the first key exchange is over, so they may be queued before it starts),
  // and the outcome awaited later.
  common::Error BeginAuthentication(std::string user, std::string password);
  awaitable<common::Error> AuthenticationDone();

  struct Reply {
    bool ok = false;
    std::vector<uint8_t> payload;
    common::Error err;
  };
  struct PendingReply {
    bool done = false;
    Reply reply;
    TunerClock::time_point sent;  // for the round trip its reply measures
  };
  awaitable<Reply> SendRequest(std::string_view name, bool want_reply, std::span<const uint8_t> payload);
  // A want-reply request queued now, without waiting for room (it is small); the
  // reply comes through AwaitReply.
  std::shared_ptr<PendingReply> QueueRequest(std::string_view name, std::span<const uint8_t> payload);
  awaitable<Reply> AwaitReply(std::shared_ptr<PendingReply> pending);
  awaitable<std::shared_ptr<GlobalRequest>> NextRequest();
  awaitable<std::shared_ptr<NewChannel>> NextChannel();
  awaitable<common::Result<std::shared_ptr<Channel>>> OpenChannel(std::string_view type,
                                                                             std::span<const uint8_t> extra);
  awaitable<common::Error> Wait();
  common::Error Close();

  transport::Transport& transport() { return *t_; }
  ChunkPool& pool() { return pool_; }
  // Where the channels' windows grow from, and the round trip they grow by.
  WindowBudget& window_budget() { return *budget_; }
  void set_window_budget(WindowBudget& b) { budget_ = &b; }
  RoundTrip& round_trip() { return rtt_; }

  common::Error HandlePacket(std::span<const uint8_t> payload, uint32_t seq) override;
  void HandleEnd(const common::Error& err) override;

  // For the requests and channels of this connection.
  // Why the connection ended; empty while it lives.
  const common::Error& end_error() const { return end_err_; }
  // Queues a message unless the connection has ended (then its end error).
  common::Error Queue(std::span<const uint8_t> payload);
  // Sends the reply to want-reply request number `seq` once those before it are sent.
  void SendGlobalReply(uint64_t seq, bool ok, std::span<const uint8_t> payload);
  // A local id for `ch`.
  uint32_t AllocId(Channel* ch);
  // The id is free again: both sides closed, or the open failed.
  void FreeSlot(uint32_t id);
  // The channel is gone but the peer may still talk about it: its messages are
  // dropped until its CLOSE (or, when `opening`, the answer to our open) comes.
  void Orphan(uint32_t id, bool opening);

 private:
  struct Slot {
    Channel* ch = nullptr;
    bool used = false;
    bool zombie_opening = false;  // dropped while its open was under way
  };
  common::Error HandleAuth(std::span<const uint8_t> payload);
  common::Error HandleChannelMessage(uint8_t t, std::span<const uint8_t> payload);
  common::Error HandleZombie(uint32_t id, uint8_t t, std::span<const uint8_t> payload);
  common::Error SendAuthStep(PasswordAuth::Step& step);

  std::shared_ptr<transport::Transport> t_;
  ChunkPool pool_;
  WindowBudget* budget_ = &WindowBudget::Process();
  RoundTrip rtt_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_ids_;

  std::unique_ptr<PasswordAuth> auth_;
  bool authed_ = false;
  common::Error auth_err_;

  std::deque<std::shared_ptr<PendingReply>> pending_replies_;
  std::deque<std::shared_ptr<GlobalRequest>> requests_;
  std::deque<std::shared_ptr<NewChannel>> new_channels_;
  uint64_t next_request_seq_ = 0, next_reply_seq_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> ready_replies_;

  common::Error end_err_;
  common::Notifier signal_;  // auth progress, replies, queued requests and channels, the end
};

}  // namespace quillmoth::ssh::connection
