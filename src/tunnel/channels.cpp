#include "tunnel/channels.hpp"

#include "common/byte_size.hpp"
#include "common/pipe.hpp"
#include "common/rwc_conn.hpp"
#include "settings/remote.hpp"
#include "tunnel/socks5_server.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/udp_exit.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Error;
using common::Logger;

constexpr uint32_t kProhibited = 1;  // SSH_OPEN_ADMINISTRATIVELY_PROHIBITED

awaitable<Error> handleTCP(const Logger& l, ssh::Channel& ch, const std::string& address) {
  auto [conn, err] = co_await common::DialTCP(common::Context::Background(), address);
  if (err) co_return err;
  auto [sent, received] = co_await common::Pipe(ch, *conn);
  l.Debugf("sent %s received %s", common::ByteSize(static_cast<uint64_t>(sent)), common::ByteSize(static_cast<uint64_t>(received)));
  co_return Error{};
}

awaitable<Error> handleTLS(const Tunnel& t, const Logger& l, ssh::Channel& ch, const std::string& address) {
  const Logger& tl = t.logger();
  tl.Infof("TLS connection to %s", address);
  static const common::TLSClientConfig defaults;
  const common::TLSClientConfig& cfg = t.config().TLSConfig ? *t.config().TLSConfig : defaults;
  common::PeerCheck check;
  if (!t.config().TLSPin.empty()) {
    check = common::PinCheck(t.config().TLSPin, tl.Errorf("Invalid certificate for pinned host"));
  }
  auto [conn, err] = co_await common::DialTLS(common::Context::Background(), address, cfg, std::move(check));
  if (err) {
    tl.Debugf("Failed to dial tls!!!: %s", err);
    co_return err;
  }
  auto [sent, received] = co_await common::Pipe(ch, *conn);
  l.Debugf("sent (tls) %s received %s", common::ByteSize(static_cast<uint64_t>(sent)), common::ByteSize(static_cast<uint64_t>(received)));
  co_return Error{};
}

}  // namespace

awaitable<void> handleSSHChannel(std::shared_ptr<Tunnel> t, std::shared_ptr<ssh::NewChannel> req) {
  const Logger& tl = t->logger();
  if (!t->config().Outbound) {
    tl.Debugf("Denied outbound connection");
    req->Reject(kProhibited, "Denied outbound connection");
    co_return;
  }
  auto extra = req->extra_data();
  const std::string target(reinterpret_cast<const char*>(extra.data()), extra.size());
  tl.Debugf("Remote: %s", target);
  auto [head, proto] = settings::L4Proto(target);
  tl.Debugf("Proto: %s", proto);
  const bool udp = proto == "udp";
  const bool socks = head == "socks";
  const bool tls = proto == "tls";
  tl.Debugf("ptls: %v", tls);
  if (socks && !t->socksServer()) {
    tl.Debugf("Denied socks request, please enable socks");
    req->Reject(kProhibited, "SOCKS5 is not enabled");
    co_return;
  }
  auto [ch, aerr] = req->Accept();
  if (aerr) {
    tl.Debugf("Failed to accept stream: %s", aerr);
    co_return;
  }
  req.reset();

  auto& stats = t->connStats();
  const int32_t n = stats.New();
  Logger l = tl.Fork("conn#%d", n);
  stats.Open();
  l.Debugf("Open %s", stats.String());
  Error err;
  if (socks) {
    err = co_await t->socksServer()->ServeConn(common::NewRWCConn(ch));
  } else if (tls) {
    err = co_await handleTLS(*t, l, *ch, head);
  } else if (udp) {
    err = co_await handleUDP(l, ch, head);
  } else {
    err = co_await handleTCP(l, *ch, head);
  }
  stats.Close();
  std::string suffix;
  if (err && !err.ends_with_eof()) suffix = common::Sprintf(" (error %s)", err);
  l.Debugf("Close %s%s", stats.String(), suffix);
  ch->Close();
}

}  // namespace quillmoth::tunnel
