#pragma once
// The SSH client the upper layers use: connect (versions, key exchange, password
// authentication) over any byte stream, then global requests and channels both ways.
//
//   auto [conn, err] = co_await ssh::Connection::Connect(stream, config, host, addr);
//   auto reply = co_await conn->SendRequest("tcpip-forward", true, payload);
//   while (auto nc = co_await conn->NextChannel()) { auto [ch, err] = nc->Accept(); ... }
//
// Everything runs on the loop thread of the stream. Dropping the Connection closes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "ssh/connection/channel.hpp"
#include "ssh/connection/mux.hpp"

namespace quillmoth::ssh {

using Channel = connection::Channel;
using GlobalRequest = connection::GlobalRequest;
using NewChannel = connection::NewChannel;
using connection::ErrUnableToAuthenticate;
inline constexpr uint32_t kChannelWindow = connection::kWindowSize;

struct ClientConfig {
  std::string user, password;
  std::string version = "SSH-2.0-quillmoth";  // sent as is, followed by CR LF
  // Called once the server's signature over the exchange hash verified; an error
  // refuses the host key. Required.
  std::function<common::Error(const std::string& host, const std::string& address,
                              std::span<const uint8_t> key_blob)>
      host_key_callback;
  std::vector<std::string> kex, host_key_algorithms, ciphers, macs;  // empty = crypto defaults
  uint64_t rekey_bytes = 0;                                          // 0 = crypto::DefaultRekeyBytes(cipher)
  common::Duration rekey_interval = std::chrono::hours(1);
  // Send a guessed first kex packet with our KEXINIT; the history (shared by the
  // connections to one server) stops the guessing once a server showed it would be wrong.
  bool guess_kex = true;
  std::shared_ptr<transport::KexGuessHistory> guess_history;
  // A global request (want-reply) sent right behind the password request instead of
  // after its answer: the server passes what follows the request that succeeded to
  // the connection service (RFC 4252 section 5.1). Its reply: Connection::FirstReply.
  struct Request {
    std::string name;
    std::vector<uint8_t> payload;
  };
  std::optional<Request> first_request;
  // Told as the stages begin and end: "SSH version", "key exchange", "authentication".
  std::function<void(std::string_view stage, bool ended)> on_stage;
};

// How the handshake went: its round trips, counted from what was exchanged.
struct HandshakeFigures {
  int round_trips = 0;            // versions, key exchange and authentication
  bool guessed_kex = false, guess_right = false;
};

class Connection {
 public:
  using Reply = connection::Mux::Reply;

  explicit Connection(std::shared_ptr<connection::Mux> mux, std::shared_ptr<connection::Mux::PendingReply> first = {})
      : mux_(std::move(mux)), first_reply_(std::move(first)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Version exchange, key exchange, authentication. On failure the stream is closed
  // and the error says why ("ssh: handshake failed: ...").
  static awaitable<common::Result<std::shared_ptr<Connection>>> Connect(common::StreamPtr stream,
                                                                                  ClientConfig config,
                                                                                  std::string host,
                                                                                  std::string address);

  // A global request; with want_reply, the reply's payload raw (the bytes after the
  // success/failure byte).
  awaitable<Reply> SendRequest(std::string_view name, bool want_reply, std::span<const uint8_t> payload) {
    return mux_->SendRequest(name, want_reply, payload);
  }
  // The server's requests and channel opens in arrival order; null once ended.
  awaitable<std::shared_ptr<GlobalRequest>> NextRequest() { return mux_->NextRequest(); }
  awaitable<std::shared_ptr<NewChannel>> NextChannel() { return mux_->NextChannel(); }
  awaitable<common::Result<std::shared_ptr<Channel>>> OpenChannel(std::string_view type,
                                                                             std::span<const uint8_t> extra_data) {
    return mux_->OpenChannel(type, extra_data);
  }
  // Why the connection ended; a clean end of the stream ends in "EOF".
  awaitable<common::Error> Wait() { return mux_->Wait(); }
  // Closes the stream; an error when already closed.
  common::Error Close() { return mux_->Close(); }
  // Ends the connection for `reason`, which Wait then returns (a lost peer, say).
  void CloseWithError(const common::Error& reason) { mux_->transport().Fail(reason); }

  // The reply to ClientConfig::first_request (an error when none was configured).
  awaitable<Reply> FirstReply();
  // When the first request left: with the authentication request, once the keys were in place.
  std::chrono::steady_clock::time_point FirstRequestSentAt() const { return mux_->transport().first_keys_at(); }
  // Round trips counted so far (the handshake's, then those of later requests too).
  int RoundTrips() { return mux_->transport().round_trips().count(); }
  HandshakeFigures Figures() const { return figures_; }

  const std::string& ServerVersion() const { return mux_->transport().server_version(); }
  // The negotiated algorithms of the last key exchange and the number of exchanges.
  const transport::Algorithms& Algorithms() const { return mux_->transport().algorithms(); }
  uint64_t KexCount() const { return mux_->transport().kex_count(); }
  // Starts a key exchange now (tests, and owners that want fresh keys).
  void Rekey() { mux_->transport().StartKex(); }

 private:
  std::shared_ptr<connection::Mux> mux_;
  std::shared_ptr<connection::Mux::PendingReply> first_reply_;
  HandshakeFigures figures_;
};

}  // namespace quillmoth::ssh
