/*
 * Brings up an SSH client connection on a given stream and hands it out once the server accepted
 * the password. Connect copies the settings into a transport, puts a mux on top, queues
 * authentication and the optional first request, and only then starts the key exchange and waits
 * for the outcome. That order lets the queued messages leave together with the new keys. The reply
 * to the first request is kept in the Connection until FirstReply collects it.
 */
#include "ssh/client.hpp"

#include "common/format.hpp"

namespace quillmoth::ssh {

Connection::~Connection() {
  // An ended connection may still be writing its DISCONNECT; that ends by itself.
  if (!mux_->transport().ended()) mux_->Close();
}

awaitable<common::Result<std::shared_ptr<Connection>>> Connection::Connect(common::StreamPtr stream,
                                                                                     ClientConfig config,
                                                                                     std::string host,
                                                                                     std::string address) {
  auto ex = co_await asio::this_coro::executor;
  // Without a callback nothing could judge the host key, so the attempt ends before anything is
  // sent.
  if (!config.host_key_callback) {
    stream->Close();
    co_return common::Result<std::shared_ptr<Connection>>{nullptr, common::Error::New("ssh: handshake failed: no host key callback")};
  }
  transport::Config tc;
  tc.version = config.version;
  tc.kex = config.kex;
  tc.host_key_algorithms = config.host_key_algorithms;
  tc.ciphers = config.ciphers;
  tc.macs = config.macs;
  tc.rekey_bytes = config.rekey_bytes;
  tc.rekey_interval = config.rekey_interval;
  tc.guess_kex = config.guess_kex;
  tc.guess_history = config.guess_history;
  tc.on_stage = config.on_stage;
  // Captures copies, so the check does not depend on the parameters of this coroutine while the
  // transport holds it.
  tc.check_host_key = [cb = config.host_key_callback, host, address](std::span<const uint8_t> blob) {
    return cb(host, address, blob);
  };
  auto t = std::make_shared<transport::Transport>(ex, stream, std::move(tc));
  auto mux = std::make_shared<connection::Mux>(t);
  // From here on each failure goes through this, which closes the transport and wraps the cause.
  auto fail = [&](const common::Error& err) {
    t->Close();
    return common::Result<std::shared_ptr<Connection>>{nullptr,
                                                                  common::Errorf("ssh: handshake failed: %w", err)};
  };
  // Authentication (and the first request) queued before the key exchange starts:
  // the transport holds them until the keys are in place, after the host key was
  // judged, and then sends them with our NEWKEYS.
  if (auto err = mux->BeginAuthentication(config.user, config.password)) co_return fail(err);
  std::shared_ptr<connection::Mux::PendingReply> first;
  // Queued behind the password request; first stays null when none is configured.
  if (config.first_request) first = mux->QueueRequest(config.first_request->name, config.first_request->payload);
  if (auto err = co_await t->Start(mux)) co_return fail(err);
  if (config.on_stage) config.on_stage("authentication", false);
  if (auto err = co_await mux->AuthenticationDone()) co_return fail(err);
  if (config.on_stage) config.on_stage("authentication", true);
  auto conn = std::make_shared<Connection>(mux, std::move(first));
  // A snapshot: round trips of later requests raise the transport's count but not these figures.
  conn->figures_ = HandshakeFigures{t->round_trips().count(), t->guessed_kex(), t->guess_was_right()};
  co_return common::Result<std::shared_ptr<Connection>>{std::move(conn), common::Error{}};
}

awaitable<Connection::Reply> Connection::FirstReply() {
  if (!first_reply_) co_return Reply{false, {}, common::Error::New("ssh: no first request was sent")};
  // The exchange empties first_reply_, so the reply can be collected once; a second call gets the
  // error above.
  co_return co_await mux_->AwaitReply(std::exchange(first_reply_, nullptr));
}

}  // namespace quillmoth::ssh
