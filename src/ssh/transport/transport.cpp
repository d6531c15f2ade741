/*
 * Runs one SSH connection as three coroutines over shared buffers: a reader, a writer and a re-key
 * timer. Start exchanges versions directly on the stream, then spawns the reader and writer and
 * waits for the first key exchange. Outgoing payloads are sealed into out_, which the writer swaps
 * out and sends, or are parked in held_ while keys change. Incoming bytes pass through opener_ to
 * HandleIncoming and on to the handler. Every ending goes through Fail, which records end_err_
 * once and wakes all waiters.
 */
#include "ssh/transport/transport.hpp"

#include <exception>

#include "common/byte_size.hpp"
#include "common/format.hpp"
#include "common/tasks.hpp"
#include "ssh/transport/version.hpp"

namespace quillmoth::ssh::transport {
namespace {
// Minimum room asked of the opener for one read from the stream.
constexpr size_t kReadChunk = 256 * 1024;
// Buffers above this capacity are given back when the writer goes idle.
constexpr size_t kKeepCapacity = 64 * 1024;
constexpr auto kIdleRelease = std::chrono::seconds(1);
constexpr size_t kMaxDisconnectText = 1024;  // bytes of an error text sent in a DISCONNECT
}  // namespace

Transport::Transport(const Executor& ex, common::StreamPtr stream, Config config)
    : ex_(ex),
      stream_(std::move(stream)),
      config_(std::move(config)),
      write_signal_(ex),
      drained_signal_(ex),
      kex_signal_(ex),
      rekey_timer_(ex),
      flush_timer_(ex) {}

Transport::~Transport() = default;

awaitable<common::Error> Transport::ExchangeVersions() {
  // Our version, KEXINIT and the guessed kex packet depend on nothing the server
  // says: they leave in one write, before its version has arrived.
  BeginFirstKex();
  std::vector<uint8_t> first(config_.version.begin(), config_.version.end());
  first.push_back('\r');
  first.push_back('\n');
  // BeginFirstKex has left its sealed packets in out_. They are copied behind the version line,
  // which must come first on the wire, and out_len_ is reset so that WriteLoop does not send them
  // again.
  first.insert(first.end(), out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_len_));
  out_len_ = 0;
  round_trips_.Sent();
  auto [n, err] = co_await stream_->Write(first);
  if (err) co_return common::Errorf("ssh: sending the version: %w", err);
  VersionReader vr;
  uint8_t buf[512];
  for (;;) {
    auto [got, rerr] = co_await stream_->Read(buf);
    if (rerr) co_return common::Errorf("ssh: reading the server version: %w", rerr);
    auto res = vr.Feed({buf, got});
    if (res.status == VersionReader::Status::Failed) co_return res.err;
    if (res.status == VersionReader::Status::Done) {
      round_trips_.Answered();
      // The read may run past the version line. If 300 bytes arrive and the line used 21, the
      // other 279 are the start of the packet stream and would be lost unless the opener got them.
      opener_.Feed({buf + res.consumed, got - res.consumed});
      server_version_ = vr.version();
      co_return common::Error{};
    }
  }
}

awaitable<common::Error> Transport::Start(std::shared_ptr<PacketHandler> handler) {
  auto self = shared_from_this();
  handler_ = std::move(handler);
  auto stage = [this](std::string_view name, bool ended) {
    if (config_.on_stage) config_.on_stage(name, ended);
  };
  stage("SSH version", false);
  if (auto err = co_await ExchangeVersions()) {
    Fail(err);
    co_return err;
  }
  stage("SSH version", true);
  stage("key exchange", false);
  // The connection may have been closed during the version exchange or by the stage callback; the
  // loops must not start then.
  if (ended()) co_return end_err_;
  last_kex_time_ = std::chrono::steady_clock::now();
  // The loops start only now because ExchangeVersions reads and writes the stream itself, and two
  // readers or writers would mix up the bytes.
  common::Spawn(ex_, ReadLoop(self));
  common::Spawn(ex_, WriteLoop(self));
  while (!first_kex_done_ && !ended()) co_await kex_signal_.Wait();
  if (ended()) co_return end_err_;
  stage("key exchange", true);
  common::Spawn(ex_, RekeyTimerLoop(self));
  co_return common::Error{};
}

void Transport::SealToOut(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  const size_t need = sealer_.SealedSize(head.size() + data.size());
  // Growing at least doubles the buffer, starting from kReadChunk: with 262144 bytes, 262100 used
  // and 100 needed, it becomes 524288. resize keeps the packets already sealed.
  if (out_.size() - out_len_ < need) out_.resize(std::max({out_len_ + need, out_.size() * 2, kReadChunk}));
  out_len_ += sealer_.SealInto(head, data, {out_.data() + out_len_, need});
}

void Transport::SealNow(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  SealToOut(head, data);
  write_signal_.Notify();
}

void Transport::CountBytes(size_t n) {
  bytes_since_kex_ += n;
  // While an exchange is active the count goes on but starts nothing, so exchanges do not overlap.
  if (first_kex_done_ && !kex_.active && bytes_since_kex_ >= rekey_limit_) StartKex();
}

common::Error Transport::Queue(std::span<const uint8_t> head, std::span<const uint8_t> data) {
  if (ended()) return end_err_;
  const size_t size = head.size() + data.size();
  if (kex_.active || !first_kex_done_) {
    if (held_.size() + size > kHardHeldBytes) {
      auto err = common::Error::New("ssh: too many messages pending during key exchange");
      Fail(err);
      return err;
    }
    wire::Writer w(std::move(held_));
    // The length in front of each held message keeps the boundaries, so the messages can be taken
    // apart again and sealed singly.
    w.uint32(static_cast<uint32_t>(size)).raw(head).raw(data);
    held_ = w.take();
    return {};
  }
  SealNow(head, data);
  // Checked after sealing, so the packet that crosses the limit is already in out_ when the
  // connection fails.
  if (out_len_ > kHardQueuedBytes) {
    auto err = common::Errorf("ssh: the server is not reading: %s of output waiting", common::ByteSize(out_len_));
    Fail(err);
    return err;
  }
  // Counting comes last: a re-key started here begins behind the packet just sealed.
  CountBytes(size);
  return {};
}

awaitable<common::Error> Transport::WaitWritable() {
  auto self = shared_from_this();
  // Each wake-up checks everything again, since the buffer may have refilled, an exchange may have
  // begun or the connection may have ended in the meantime.
  for (;;) {
    if (ended()) co_return end_err_;
    if (out_len_ >= kMaxQueuedBytes) {
      co_await drained_signal_.Wait();
    } else if ((kex_.active || !first_kex_done_) && held_.size() >= kMaxHeldBytes) {
      co_await kex_signal_.Wait();
    } else {
      co_return common::Error{};
    }
  }
}

awaitable<void> Transport::ReadLoop(std::shared_ptr<Transport> /*keeps us alive*/) {
  while (!ended()) {
    // Buffered packets are drained before the next read. This matters on the first pass, when the
    // opener may already hold bytes that came with the version line.
    for (;;) {
      // Taken before Next so that it belongs to the packet about to be opened.
      uint32_t seq = opener_.sequence();
      auto res = opener_.Next();
      if (res.status == crypto::PacketOpener::Status::NeedMore) break;
      if (res.status == crypto::PacketOpener::Status::Failed) {
        Fail(common::Errorf("ssh: %w", res.err), reason::kMacError);
        co_return;
      }
      packets_in_++;
      common::Error err;
      try {
        err = HandleIncoming(res.payload, seq);
      } catch (const std::exception& x) {
        // Whatever a message makes us do, it fails this connection, not the process.
        err = common::Errorf("ssh: message %d could not be handled: %s", res.payload.empty() ? 0 : res.payload[0],
                             x.what());
      }
      if (err) {
        Fail(err, reason::kProtocolError);
        co_return;
      }
      // A message can end the connection without returning an error, as DISCONNECT does by calling
      // Fail itself.
      if (ended()) co_return;
    }
    auto area = opener_.WritableArea(kReadChunk);
    auto [n, err] = co_await stream_->Read(area);
    if (ended()) co_return;
    if (err) {
      Fail(err);
      co_return;
    }
    opener_.Commit(n);
  }
}

common::Error Transport::HandleIncoming(std::span<const uint8_t> payload, uint32_t seq) {
  if (payload.empty()) return common::Error::New("ssh: empty packet");
  uint8_t t = payload[0];
  if (!first_kex_done_ && !kex_.got_init && t != msg::kKexInit) {
    // Only IGNORE, DEBUG and the like may come before the server's first KEXINIT,
    // and not at all under strict kex (checked when the KEXINIT tells).
    if (!msg::IsTransportGeneric(t)) return common::Errorf("ssh: message %d before KEXINIT", t);
    early_noise_ = true;
  }
  // Kex messages branch off before the strict check below, which rejects everything else during
  // the first exchange, even IGNORE and DEBUG.
  if (msg::IsKexMessage(t)) return HandleKexPacket(payload);
  if (!first_kex_done_ && strict_)
    return common::Errorf("ssh: message %d during the initial strict key exchange", t);
  switch (t) {
    case msg::kDisconnect: {
      auto m = Disconnect::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed disconnect message");
      Fail(common::Errorf("ssh: disconnect, reason %d: %s", m->reason, common::Printable(m->description)));
      return {};
    }
    case msg::kIgnore:
    case msg::kDebug:
    case msg::kUnimplemented:
      return {};
  }
  // A peer that sent KEXINIT sends nothing but kex messages until its NEWKEYS.
  if (kex_.got_init || !first_kex_done_)
    return common::Errorf("ssh: unexpected message %d during key exchange", t);
  // Also reached while our own re-key waits for the peer's KEXINIT: the test above looks at
  // got_init, not active, because the peer may have sent these packets before seeing ours.
  CountBytes(payload.size());
  return handler_->HandlePacket(payload, seq);
}

awaitable<void> Transport::WriteLoop(std::shared_ptr<Transport> /*keeps us alive*/) {
  for (;;) {
    // The end is tested only once out_ is empty, so a DISCONNECT sealed by Fail still gets
    // written.
    if (out_len_ == 0) {
      if (ended()) break;
      if (writing_.size() > kKeepCapacity || out_.size() > kKeepCapacity) {
        // Large buffers go back once the connection has been quiet for a while.
        const bool woken = co_await write_signal_.WaitFor(kIdleRelease);
        if (!woken && out_len_ == 0) {
          writing_ = {};
          out_ = {};
        }
      } else {
        co_await write_signal_.Wait();
      }
      continue;
    }
    // Swapping lets new packets be sealed into out_ during the write, while the bytes in writing_
    // stay in place until it completes. Everything queued meanwhile leaves in the next write.
    std::swap(out_, writing_);
    writing_len_ = out_len_;
    out_len_ = 0;
    writing_now_ = true;
    auto [n, err] = co_await stream_->Write({writing_.data(), writing_len_});
    writing_now_ = false;
    writing_len_ = 0;
    drained_signal_.Notify();
    if (err) {
      Fail(err);
      break;
    }
  }
  // The writer, the flush timer and Close can each finish a delayed close; whichever clears the
  // flag first closes the stream.
  if (close_after_flush_) {
    close_after_flush_ = false;
    flush_timer_.cancel();
    stream_->Close();
  }
}

awaitable<void> Transport::RekeyTimerLoop(std::shared_ptr<Transport> /*keeps us alive*/) {
  // A zero or negative interval turns timed re-keying off.
  if (config_.rekey_interval <= common::Duration::zero()) co_return;
  while (!ended()) {
    rekey_timer_.expires_at(last_kex_time_ + config_.rekey_interval);
    co_await rekey_timer_.async_wait(kUse);
    // Fail cancels the timer, so the wait can return before the deadline.
    if (ended()) break;
    // The deadline is computed afresh because last_kex_time_ may have moved while the timer ran.
    if (!kex_.active && std::chrono::steady_clock::now() >= last_kex_time_ + config_.rekey_interval) StartKex();
  }
}

void Transport::Fail(const common::Error& err, uint32_t disconnect_reason) {
  // The first error wins; later calls change nothing.
  if (ended()) return;
  // An empty err is replaced because ended() is derived from end_err_ and would otherwise stay
  // false.
  end_err_ = err ? err : common::ErrClosed();
  if (disconnect_reason != 0 && first_kex_done_) {
    // The text may quote whatever the peer sent; a bounded prefix keeps the packet
    // within the limit (cut at a UTF-8 character boundary).
    std::string_view text = err.text();
    if (text.size() > kMaxDisconnectText) {
      // text[n] is the first byte dropped. If byte 1024 continues a two-byte character, n steps
      // back to 1023 and the whole character goes.
      size_t n = kMaxDisconnectText;
      while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
      text = text.substr(0, n);
    }
    Disconnect d{disconnect_reason, text, ""};
    // Queue would refuse this, as ended() is already true, so it is sealed directly.
    SealNow(Marshal(d));
    close_after_flush_ = true;
    // A peer that does not read does not keep the stream open for long.
    flush_timer_.expires_after(std::chrono::seconds(5));
    // The captured self keeps the transport alive until the timer fires or is cancelled.
    flush_timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || !self->close_after_flush_) return;
      self->close_after_flush_ = false;
      self->stream_->Close();
    });
  } else {
    stream_->Close();
  }
  write_signal_.Notify();
  drained_signal_.Notify();
  kex_signal_.Notify();
  rekey_timer_.cancel();
  held_ = {};
  // Moving handler_ out releases our reference and limits HandleEnd to one call. It runs last,
  // when the state is final.
  if (auto h = std::move(handler_)) h->HandleEnd(end_err_);
}

common::Error Transport::Close() {
  if (ended()) {
    if (close_after_flush_) {  // a DISCONNECT still waiting for a peer that does not read
      close_after_flush_ = false;
      flush_timer_.cancel();
      stream_->Close();
    }
    return common::Error::New("ssh: connection already closed");
  }
  // Without a reason no DISCONNECT is sent and the stream closes at once, so output still queued
  // may be lost.
  Fail(common::ErrClosed());
  return {};
}

}  // namespace quillmoth::ssh::transport
