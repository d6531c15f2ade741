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
  tc.check_host_key = [cb = config.host_key_callback, host, address](std::span<const uint8_t> blob) {
    return cb(host, address, blob);
  };
  auto t = std::make_shared<transport::Transport>(ex, stream, std::move(tc));
  auto mux = std::make_shared<connection::Mux>(t);
  auto fail = [&](const common::Error& err) {
    t->Close();
    return common::Result<std::shared_ptr<Connection>>{nullptr,
                                                                  common::Errorf("ssh: handshake failed: %w", err)};
  };
  if (auto err = co_await t->Start(mux)) co_return fail(err);
  if (auto err = co_await mux->Authenticate(config.user, config.password)) co_return fail(err);
  co_return common::Result<std::shared_ptr<Connection>>{std::make_shared<Connection>(mux), common::Error{}};
}

}  // namespace quillmoth::ssh
