/*
 * Serves the channels the server opens: a request is checked against the configuration, accepted
 * with a small window and joined to the target it names over TCP, TLS, UDP or the SOCKS server.
 * handleSSHChannel does the checks and the bookkeeping, then hands the channel to one branch,
 * whose waiting place is given back through WaitingSlot. The TCP and TLS handlers also put a close
 * function in the live record and add their byte totals when the pipe ends. Refusals must come
 * before Accept; after it, a failure can only close the channel.
 */
#include "tunnel/channels.hpp"

#include "tunnel/live_connections.hpp"

#include "common/byte_size.hpp"
#include "tunnel/inspection.hpp"
#include "common/format.hpp"
#include "net/pipe.hpp"
#include "settings/remote.hpp"
#include "tunnel/socks5_server.hpp"
#include "tunnel/target_dial.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/udp_exit.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Context;
using common::Error;
using common::Logger;

using ssh::reason::kAdministrativelyProhibited;
using ssh::reason::kResourceShortage;

// A channel waiting for its target holds what the server sent meanwhile: it is offered
// a small window until the target answers, and only so many wait at once.
constexpr uint32_t kWaitingWindow = 64 << 10;
// With 64 KiB offered to each, 256 waiting channels are offered 16 MiB in total.
constexpr size_t kMaxWaitingChannels = 256;

// Holds one of the tunnel's places for channels waiting for their target until the
// target is connected (or the attempt ends); then the channel gets its full window.
class WaitingSlot {
 public:
  // Keeps a pointer to the tunnel's own counter and a reference to the channel, so both must
  // outlive the slot.
  WaitingSlot(size_t& waiting, ssh::Channel& ch) : waiting_(&waiting), ch_(ch) { ++*waiting_; }
  ~WaitingSlot() { Release(); }
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;

  // Call it once per channel: Release tolerates a repeat, but the window would be extended again.
  // The two grants add up to kChannelWindow, which must therefore not be smaller than
  // kWaitingWindow.
  void Connected() {
    Release();
    ch_.ExtendWindow(ssh::kChannelWindow - kWaitingWindow);
  }

 private:
  // The null pointer marks the place as given back, so the destructor after Connected does not
  // decrement twice. A second decrement at 0 would wrap the size_t and make the limit check refuse
  // new channels.
  void Release() {
    if (waiting_) --*waiting_;
    waiting_ = nullptr;
  }
  size_t* waiting_;
  ssh::Channel& ch_;
};

// Bytes of one public connection, added when its pipe ends: the channel carries the
// public side.
void count_bytes(TrafficCounters& c, int64_t to_target, int64_t to_public) {
  // Relaxed order is enough: these are independent totals and no other data is published through
  // them.
  c.bytes_to_target.fetch_add(static_cast<uint64_t>(to_target), std::memory_order_relaxed);
  c.bytes_to_public.fetch_add(static_cast<uint64_t>(to_public), std::memory_order_relaxed);
}

awaitable<Error> handleTCP(Tunnel& t, const Logger& l, ssh::Channel& ch, WaitingSlot& slot,
                           const std::string& address, LiveConnection& live) {
  common::Deadline deadline(co_await asio::this_coro::executor, kTargetDialLimit);
  auto [conn, err] = co_await net::DialTCP(deadline.context(), address);
  const Error dial_err = TargetDialError(deadline, err, address);
  // A connection to a local TLS listener is inspected there, where its TLS ends; the
  // listener reports the health of the target it dials.
  const bool relayed = t.config().TerminatedTLS.contains(address);
  if (!relayed) t.TargetDialed(address, dial_err, DialFacts{.timed_out = deadline.passed()});
  if (dial_err) co_return dial_err;
  slot.Connected();
  // Captures a raw pointer, valid only while conn lives in this frame; that is why close is
  // emptied again after the pipe, before conn is destroyed.
  live.close = [c = conn.get()] { c->Close(); };
  std::string relayed_from;
  if (relayed) {
    // The local address of this socket is the remote address the TLS listener sees on its accepted
    // connection, so Proxy::pipeRemote can look up live.id by it.
    relayed_from = conn->LocalAddr();
    t.relayed().Started(relayed_from, live.id);
  }
  // A relayed connection still carries TLS here, so it gets no observer; the listener observes the
  // plaintext instead.
  auto observer = relayed ? nullptr : ObserveConnection(t.inspection(), live.id);
  auto [sent, received] = co_await net::Pipe(ch, *conn, &live.counts, observer.get());
  observer.reset();
  if (relayed) t.relayed().Ended(relayed_from);
  live.close = nullptr;
  count_bytes(t.counters(), sent, received);
  l.Debugf("sent %s received %s", common::ByteSize(static_cast<uint64_t>(sent)), common::ByteSize(static_cast<uint64_t>(received)));
  co_return Error{};
}

awaitable<Error> handleTLS(Tunnel& t, const Logger& l, ssh::Channel& ch, WaitingSlot& slot,
                           const std::string& address, LiveConnection& live) {
  const Logger& tl = t.logger();
  tl.Infof("TLS connection to %s", address);
  // Static, so the reference cfg stays valid across the awaits below when no TLS settings are
  // configured.
  static const net::TLSClientConfig defaults;
  const net::TLSClientConfig& cfg = t.config().TLSConfig ? *t.config().TLSConfig : defaults;
  net::PeerCheck check;
  Error mismatch;
  if (!t.config().TLSPin.empty()) {
    // Made before the dial and given to the pin check, so that a dial error can be compared with
    // this very error afterwards. Without a pin it stays empty and pin_mismatch is false.
    mismatch = tl.Errorf("Invalid certificate for pinned host");
    check = net::PinCheck(t.config().TLSPin, mismatch);
  }
  common::Deadline deadline(co_await asio::this_coro::executor, kTargetDialLimit);
  auto [conn, err] = co_await net::DialTLS(deadline.context(), address, cfg, std::move(check));
  const Error dial_err = TargetDialError(deadline, err, address);
  t.TargetDialed(address, dial_err,
                 DialFacts{.tls = true, .timed_out = deadline.passed(), .pin_mismatch = mismatch && dial_err.is(mismatch)});
  if (dial_err) {
    tl.Debugf("Failed to dial tls!!!: %s", dial_err);
    co_return dial_err;
  }
  slot.Connected();
  live.close = [c = conn.get()] { c->Close(); };
  // The target's TLS ends here: the observer sees the plaintext.
  auto observer = ObserveConnection(t.inspection(), live.id);
  auto [sent, received] = co_await net::Pipe(ch, *conn, &live.counts, observer.get());
  observer.reset();
  live.close = nullptr;
  count_bytes(t.counters(), sent, received);
  l.Debugf("sent (tls) %s received %s", common::ByteSize(static_cast<uint64_t>(sent)), common::ByteSize(static_cast<uint64_t>(received)));
  co_return Error{};
}

}  // namespace

awaitable<void> handleSSHChannel(std::shared_ptr<Tunnel> t, std::shared_ptr<ssh::NewChannel> req) {
  const Logger& tl = t->logger();
  if (!t->config().Outbound) {
    tl.Debugf("Denied outbound connection");
    req->Reject(kAdministrativelyProhibited, "Denied outbound connection");
    co_return;
  }
  auto extra = req->extra_data();
  const std::string target(reinterpret_cast<const char*>(extra.data()), extra.size());
  // The printable form is for the logs and the live view; the checks and the dial work from the
  // raw string.
  const std::string shown = common::Printable(target, 256);
  tl.Debugf("Remote: %s", shown);
  // Checked before the split, so the protocol suffix is part of what must be allowed.
  if (!t->config().Published.Allows(target)) {
    tl.Debugf("Denied outbound connection to %s: not the target of a configured remote", shown);
    req->Reject(kAdministrativelyProhibited, "Denied outbound connection");
    co_return;
  }
  // For example "db:5432/tls" splits into the head "db:5432" and the protocol "tls". A protocol
  // other than udp or tls ends in the TCP branch below.
  auto [head, proto] = settings::L4Proto(target);
  tl.Debugf("Proto: %s", proto);
  const bool udp = proto == "udp";
  const bool socks = head == "socks";
  const bool tls = proto == "tls";
  tl.Debugf("ptls: %v", tls);
  if (socks && !t->socksServer()) {
    tl.Debugf("Denied socks request, please enable socks");
    req->Reject(kAdministrativelyProhibited, "SOCKS5 is not enabled");
    co_return;
  }
  // Accept is not awaited, so no other handler on this loop runs between this check and the slot's
  // increment. An await added in between would let several channels pass at 255.
  if (t->waitingChannels() >= kMaxWaitingChannels) {
    tl.Infof("Refused a connection to %s: %d connections are waiting for their target", shown, kMaxWaitingChannels);
    req->Reject(kResourceShortage, "Too many connections waiting for their target");
    co_return;
  }
  auto [ch, aerr] = req->Accept(kWaitingWindow);
  if (aerr) {
    tl.Debugf("Failed to accept stream: %s", aerr);
    co_return;
  }
  // The request is not needed while the connection lasts: the target has been copied into its own
  // string.
  req.reset();
  // Declared after ch, so it is destroyed first and its reference to the channel stays good.
  WaitingSlot slot(t->waitingChannels(), *ch);

  auto& stats = t->connStats();
  const int32_t n = stats.New();
  Logger l = tl.Fork("conn#%d", n);
  stats.Open();
  TrafficCounters& counters = t->counters();
  counters.connections_total.fetch_add(1, std::memory_order_relaxed);
  counters.connections_open.fetch_add(1, std::memory_order_relaxed);
  l.Debugf("Open %s", stats.String());
  LiveConnection live;
  live.target = shown;
  // Declared after live, so the record leaves the list, and the view hears of the close, while it
  // still exists.
  LiveConnectionScope listed(t->liveConnections(), live);
  Error err;
  if (socks) {
    err = co_await t->socksServer()->ServeConn(ch, [&slot] { slot.Connected(); });
  } else if (tls) {
    err = co_await handleTLS(*t, l, *ch, slot, head, live);
  } else if (udp) {
    // There is no connection to wait for with UDP, so the full window is granted at once.
    slot.Connected();
    err = co_await handleUDP(l, ch, head);
  } else {
    err = co_await handleTCP(*t, l, *ch, slot, head, live);
  }
  stats.Close();
  counters.connections_open.fetch_sub(1, std::memory_order_relaxed);
  std::string suffix;
  // An end of file is the normal way for a connection to finish and is not logged as an error.
  if (err && !err.ends_with_eof()) suffix = common::Sprintf(" (error %s)", err);
  l.Debugf("Close %s%s", stats.String(), suffix);
  // Also reached after a failed dial: the channel was already accepted, so closing it is how the
  // other side learns of the failure.
  ch->Close();
}

}  // namespace quillmoth::tunnel
