/*
 * Carries one SSH channel's data between the mux and the coroutines that read and write it, under
 * flow control both ways. Incoming messages enter through HandleMessage, which fills a waiting
 * reader's buffer or pooled chunks; Read and WriteTo drain them and give window back through
 * MaybeAdjustWindow. Write spends the peer's window and waits when it is used up. State changes
 * wake waiters through the one shared signal_, so a woken coroutine has to check its own condition
 * again. The channel's slot in the mux is released only when no more messages for it are expected,
 * which detached_ records.
 */
#include "ssh/connection/channel.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"
#include "ssh/connection/mux.hpp"
#include "ssh/wire/big_endian.hpp"

namespace quillmoth::ssh::connection {

ChunkPool::Chunk ChunkPool::Get() {
  Chunk c;
  if (!free_.empty()) {
    c.data = std::move(free_.back());
    free_.pop_back();
  } else {
    // The bytes are left uninitialised, so only those between a chunk's begin and end may be read.
    c.data = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
  }
  return c;
}

void ChunkPool::Put(Chunk c) {
  // Only the memory is kept, not the offsets. Past kKeepFree blocks the chunk is freed on return,
  // which bounds the idle memory.
  if (c.data && free_.size() < kKeepFree) free_.push_back(std::move(c.data));
}

// The other initialisers go through mux_, so it must be declared before those members. The mux
// gets a plain pointer to this object, which is why the destructor has to free or orphan the slot.
Channel::Channel(std::shared_ptr<Mux> mux, std::string type)
    : mux_(std::move(mux)), local_id_(mux_->AllocId(this)), type_(std::move(type)),
      tuner_(mux_->window_budget()), signal_(mux_->transport().executor()) {}

// Dropped by its owner: the slot stays taken until the peer's side of the close (or
// the answer to our open) comes, so that late messages find it.
Channel::~Channel() {
  ReleaseChunks();
  if (detached_) return;
  switch (state_) {
    case State::Opening:
      mux_->Orphan(local_id_, /*opening=*/true);
      return;
    case State::Failed:
      return;
    case State::Open:
      if (!close_sent_) Send(Marshal(ChannelSimpleMsg{msg::kChannelClose, remote_id_}));
      if (close_received_) {
        mux_->FreeSlot(local_id_);
      } else {
        mux_->Orphan(local_id_, /*opening=*/false);
      }
      return;
  }
}

void Channel::Detach() {
  if (detached_) return;
  detached_ = true;
  mux_->FreeSlot(local_id_);
}

void Channel::Accepted(uint32_t remote_id, uint32_t window, uint32_t max_packet, uint32_t initial_window) {
  Opened(remote_id, window, max_packet);
  local_window_ = window_size_ = initial_window;
}

awaitable<common::Error> Channel::WaitOpened() {
  auto self = shared_from_this();
  while (state_ == State::Opening && !conn_err_) co_await signal_.Wait();
  // Looks at the state before conn_err_: a channel that was confirmed just before the connection
  // ended still counts as opened, and its reads and writes then report the error.
  if (state_ == State::Open) co_return common::Error{};
  co_return open_err_ ? open_err_ : conn_err_;
}

common::Error Channel::HandleMessage(uint8_t t, std::span<const uint8_t> payload) {
  // The two answers to an open are valid only while opening, and nothing else is valid then; the
  // cases below rely on this.
  const bool opening = state_ == State::Opening;
  if (opening != (t == msg::kChannelOpenConfirmation || t == msg::kChannelOpenFailure))
    return common::Errorf("ssh: message %d for channel %d in the wrong state", t, local_id_);
  switch (t) {
    case msg::kChannelData: {
      auto m = ChannelDataMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed channel data");
      return OnData(m->data);
    }
    case msg::kChannelWindowAdjust: {
      auto m = ChannelWindowAdjustMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed window adjust");
      return OnWindowAdjust(m->bytes);
    }
    case msg::kChannelExtendedData: {
      auto m = ChannelExtendedDataMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed extended data");
      return OnExtendedData(m->data.size());
    }
    case msg::kChannelEOF:
    case msg::kChannelClose: {
      if (!ChannelSimpleMsg::Decode(payload)) return common::Error::New("ssh: malformed channel message");
      if (t == msg::kChannelEOF) {
        OnEOF();
      } else {
        // Our own CLOSE is queued in here before Detach frees the slot, so the number is not given
        // up while we still owe the peer a message.
        OnClose();
        Detach();
      }
      return {};
    }
    case msg::kChannelRequest: {
      auto m = ChannelRequestMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed channel request");
      // Channel requests are not supported, so one that wants a reply gets a failure, unless our
      // CLOSE already went out.
      if (m->want_reply && !close_sent_) return Send(Marshal(ChannelSimpleMsg{msg::kChannelFailure, remote_id_}));
      return {};
    }
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      return common::Errorf("ssh: channel %d: reply to a request never sent", local_id_);
    case msg::kChannelOpenConfirmation: {
      auto m = ChannelOpenConfirmMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed channel open confirmation");
      // With a packet size of 0, Write could never send a byte and would wait forever.
      if (m->max_packet == 0) return common::Error::New("ssh: peer's maximum packet size is 0");
      Opened(m->sender, m->window, m->max_packet);
      return {};
    }
    case msg::kChannelOpenFailure: {
      auto m = ChannelOpenFailureMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed channel open failure");
      state_ = State::Failed;
      open_err_ = common::Errorf("ssh: rejected: %s (%s)", OpenFailureReasonText(m->reason),
                                 common::Printable(m->description));
      // A refused open has no close to wait for, so the slot is freed at once.
      Detach();
      signal_.Notify();
      return {};
    }
  }
  return {};
}

void Channel::Opened(uint32_t remote_id, uint32_t window, uint32_t max_packet) {
  remote_id_ = remote_id;
  remote_window_ = window;
  remote_max_packet_ = std::min(max_packet, kMaxSendPacket);
  state_ = State::Open;
  signal_.Notify();
}

void Channel::ReleaseChunks() {
  for (auto& c : chunks_) mux_->pool().Put(std::move(c));
  chunks_.clear();
  buffered_ = 0;
}

common::Error Channel::Send(std::span<const uint8_t> payload) { return mux_->transport().Queue(payload); }

common::Error Channel::OnData(Bytes data) {
  if (eof_received_ || close_received_)
    return common::Errorf("ssh: channel %d: data after EOF", local_id_);
  if (data.size() > kMaxPacket)
    return common::Errorf("ssh: channel %d: %d bytes of data exceed the maximum packet size %d", local_id_,
                          data.size(), kMaxPacket);
  if (data.size() > local_window_)
    return common::Errorf("ssh: channel %d: peer sent %d bytes past its window of %d", local_id_, data.size(),
                          local_window_);
  // While the channel is read, local_window_, unread bytes and consumed_ add up to window_size_.
  // From a window of 100, 30 bytes arriving leave 70; reading them makes consumed_ 30, and the
  // next adjust brings the window back to 100.
  local_window_ -= static_cast<uint32_t>(data.size());
  received_total_ += data.size();
  // Data past the mark could only be sent once the peer had our window adjust, so the time since
  // then covers a round trip. With 100 bytes received and 50 left in the window, the mark is 150
  // and byte 151 ends the timing.
  if (adjust_timed_ && received_total_ > adjust_mark_) {
    adjust_timed_ = false;
    const auto now = TunerClock::now();
    mux_->round_trip().Sample(now, now - adjust_sent_);
  }
  // The bytes stay charged to the window and are not given back, so the peer can send no more than
  // what was left of it.
  if (closed_by_us_) {
    return {};  // nobody reads any more
  }
  // Copies straight into the reader's buffer, but only when nothing older is buffered and the
  // buffer was not filled already; otherwise bytes would be delivered out of order or overwritten.
  // Of 100 bytes for a buffer of 64, the other 36 go to a chunk.
  if (reader_waiting_ && buffered_ == 0 && reader_got_ == 0 && !data.empty()) {
    size_t k = std::min(data.size(), reader_buf_.size());
    std::memcpy(reader_buf_.data(), data.data(), k);
    reader_got_ = k;
    data = data.subspan(k);
    signal_.Notify();
  }
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().end == kChunkSize) chunks_.push_back(mux_->pool().Get());
    auto& c = chunks_.back();
    size_t k = std::min(data.size(), kChunkSize - c.end);
    std::memcpy(c.data.get() + c.end, data.data(), k);
    c.end += static_cast<uint32_t>(k);
    buffered_ += k;
    data = data.subspan(k);
    signal_.Notify();
  }
  return {};
}

common::Error Channel::OnExtendedData(size_t n) {
  if (n > kMaxPacket || n > local_window_)
    return common::Errorf("ssh: channel %d: extended data past the window or maximum packet size", local_id_);
  // Discarded, so it counts as read at once.
  local_window_ -= static_cast<uint32_t>(n);
  consumed_ += static_cast<uint32_t>(n);
  MaybeAdjustWindow();
  return {};
}

common::Error Channel::OnWindowAdjust(uint32_t n) {
  // The sum must not be computed in 32 bits, or it would wrap and pass the check; this rests on
  // remote_window_ being a wider type.
  if (remote_window_ + n > UINT32_MAX) return common::Errorf("ssh: channel %d: invalid window update", local_id_);
  remote_window_ += n;
  signal_.Notify();
  return {};
}

void Channel::OnEOF() {
  eof_received_ = true;
  signal_.Notify();
}

void Channel::OnClose() {
  close_received_ = true;
  tuner_.Release();
  // A CLOSE is answered with one of our own, unless ours went first.
  if (!close_sent_) {
    close_sent_ = true;
    Send(Marshal(ChannelSimpleMsg{msg::kChannelClose, remote_id_}));
  }
  signal_.Notify();
}

void Channel::OnEnd(const common::Error& err) {
  conn_err_ = err;
  tuner_.Release();
  // Set without FreeSlot: after the connection's end neither Detach nor the destructor touches the
  // slot again.
  detached_ = true;
  signal_.Notify();
}

// Gives window back once the tuner's step of it was drained (a quarter once it grew:
// the sender then always has three quarters in flight).
void Channel::MaybeAdjustWindow() {
  if (consumed_ < tuner_.AdjustStep(window_size_) || close_sent_ || close_received_ || conn_err_) return;
  const auto now = TunerClock::now();
  const uint32_t grow = tuner_.OnAdjust(now, window_size_, consumed_, buffered_, mux_->round_trip().Get());
  // One adjust is timed at a time. The mark has to be taken before local_window_ grows below,
  // since it stands for the last byte the peer could send without this adjust.
  if (!adjust_timed_) {
    adjust_timed_ = true;
    adjust_mark_ = received_total_ + local_window_;
    adjust_sent_ = now;
  }
  // Returns what was read plus any growth. With 60000 bytes consumed and a growth of 5000, the
  // peer gets 65000 while window_size_ rises by 5000 only.
  Send(Marshal(ChannelWindowAdjustMsg{remote_id_, consumed_ + grow}));
  local_window_ += consumed_ + grow;
  window_size_ += grow;
  consumed_ = 0;
}

awaitable<common::IoResult> Channel::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    // Buffered bytes come before any end, so data that arrived ahead of an EOF or a connection
    // error is still delivered.
    if (buffered_ > 0 && !buf.empty()) {
      size_t n = 0;
      size_t used = 0;
      while (n < buf.size() && used < chunks_.size()) {
        auto& c = chunks_[used];
        size_t k = std::min<size_t>(buf.size() - n, c.end - c.begin);
        std::memcpy(buf.data() + n, c.data.get() + c.begin, k);
        c.begin += static_cast<uint32_t>(k);
        n += k;
        if (c.begin == c.end) {
          mux_->pool().Put(std::move(c));
          used++;
        }
      }
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(used));
      buffered_ -= n;
      consumed_ += static_cast<uint32_t>(n);
      MaybeAdjustWindow();
      co_return common::IoResult{n, {}};
    }
    if (auto end = ReadEnd()) co_return common::IoResult{0, end};
    if (buf.empty()) co_return common::IoResult{};
    // Lends the caller's buffer to OnData, so it must stay valid until the read is over.
    reader_buf_ = buf;
    reader_got_ = 0;
    reader_waiting_ = true;
    // Also runs when the coroutine is destroyed while waiting, so that OnData cannot write into a
    // buffer that is gone.
    struct Reset {
      Channel* c;
      ~Reset() {
        c->reader_waiting_ = false;
        c->reader_buf_ = {};
      }
    } reset{this};
    co_await signal_.Wait();
    reader_waiting_ = false;
    // If nothing was copied, the wake-up had another cause, such as a window update or an EOF, and
    // the loop looks at everything again.
    if (reader_got_ > 0) {
      size_t n = reader_got_;
      reader_got_ = 0;
      consumed_ += static_cast<uint32_t>(n);
      MaybeAdjustWindow();
      co_return common::IoResult{n, {}};
    }
  }
}

common::Error Channel::ReadEnd() const {
  // Our own close wins over the rest, and an EOF wins over a connection error, so a stream the
  // peer had finished still ends cleanly.
  if (closed_by_us_) return common::ErrClosed();
  if (eof_received_ || close_received_) return common::ErrEOF();
  if (conn_err_) return conn_err_;
  if (state_ != State::Open) return common::Error::New("ssh: channel not open");
  return {};
}

awaitable<common::Transfer> Channel::WriteTo(common::ByteStream& to) {
  auto self = shared_from_this();
  while (buffered_ == 0) {
    if (auto end = ReadEnd()) co_return common::Transfer{0, end, {}};
    co_await signal_.Wait();  // (no reader buffer: packets go to the chunks)
  }
  // The chunks leave the channel for the write: packets that come meanwhile start new
  // ones, and a Close meanwhile cannot free what is being written.
  std::vector<ChunkPool::Chunk> taken;
  std::vector<std::span<const uint8_t>> pieces;
  size_t n = 0;
  // The limit is tested before a chunk is added, so n can pass kMaxWriteTo by up to one chunk.
  while (taken.size() < chunks_.size() && n < kMaxWriteTo) {
    auto& c = chunks_[taken.size()];
    // The span is taken before the move, which leaves c.data null; the block itself stays where it
    // is, now owned by taken.
    pieces.emplace_back(c.data.get() + c.begin, c.end - c.begin);
    n += c.end - c.begin;
    taken.push_back(std::move(c));
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(taken.size()));
  buffered_ -= n;
  consumed_ += static_cast<uint32_t>(n);
  // Window is given back before the write below, so the peer can keep sending while that runs.
  MaybeAdjustWindow();
  auto [written, err] = co_await to.WriteAll(pieces);
  for (auto& c : taken) mux_->pool().Put(std::move(c));
  // Read and write errors have separate fields; this one is the write's. Bytes taken but not
  // written are not put back.
  co_return common::Transfer{written, {}, err};
}

common::Error Channel::WriteError() const {
  if (closed_by_us_) return common::ErrClosed();
  if (conn_err_) return conn_err_;
  if (close_received_) return common::ErrEOF();
  if (eof_sent_) return common::Error::New("ssh: write after EOF");
  if (state_ != State::Open) return common::Error::New("ssh: channel not open");
  return {};
}

awaitable<common::IoResult> Channel::Write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < data.size()) {
    if (auto err = WriteError()) co_return common::IoResult{done, err};
    if (remote_window_ == 0) {
      co_await signal_.Wait();
      continue;
    }
    if (auto err = co_await mux_->transport().WaitWritable()) co_return common::IoResult{done, err};
    // The wait may have let a close or a connection error in, so the check is repeated before
    // anything is queued.
    if (auto err = WriteError()) co_return common::IoResult{done, err};
    // With 100000 bytes to send, a window of 50000 and packets of 32768, this gives 32768, then
    // 17232, and then the loop waits for window. It can be 0 if another Write used up the window
    // during the wait above.
    size_t n = std::min<uint64_t>({data.size() - done, remote_window_, remote_max_packet_});
    if (n == 0) {
      co_await signal_.Wait();
      continue;
    }
    // The data is sealed from the caller's buffer: no copy into a message first.
    uint8_t head[9];
    // Nine bytes go ahead of the data: the message type, the peer's channel number and the length.
    head[0] = msg::kChannelData;
    wire::PutU32(head + 1, remote_id_);
    wire::PutU32(head + 5, static_cast<uint32_t>(n));
    if (auto err = mux_->transport().Queue(head, data.subspan(done, n))) co_return common::IoResult{done, err};
    remote_window_ -= n;
    done += n;
  }
  co_return common::IoResult{done, {}};
}

common::Error Channel::ExtendWindow(uint32_t n) {
  if (n == 0 || close_sent_ || close_received_ || conn_err_ || state_ != State::Open) return {};
  // Cuts the grant so that the window stays within 32 bits: at 4294967000, a request for 1000
  // becomes 295.
  if (local_window_ > UINT32_MAX - n) n = UINT32_MAX - local_window_;
  local_window_ += n;
  window_size_ = window_size_ > UINT32_MAX - n ? UINT32_MAX : window_size_ + n;
  return Send(Marshal(ChannelWindowAdjustMsg{remote_id_, n}));
}

common::Error Channel::CloseWrite() {
  // A second call gets the error for writing after EOF, so EOF is sent once. Reading goes on as
  // before.
  if (auto err = WriteError()) return err;
  eof_sent_ = true;
  return Send(Marshal(ChannelSimpleMsg{msg::kChannelEOF, remote_id_}));
}

common::Error Channel::Close() {
  if (closed_by_us_) return common::Error::New("ssh: channel already closed");
  closed_by_us_ = true;
  // Unread data is dropped here; the Notify below then lets waiting readers and writers find the
  // channel closed.
  ReleaseChunks();
  tuner_.Release();
  signal_.Notify();
  // For a channel still opening nothing can be sent, as the peer's number is unknown; if it opens
  // later, the destructor sends the CLOSE.
  if (conn_err_ || state_ != State::Open) return {};
  if (!close_sent_) {
    close_sent_ = true;
    Send(Marshal(ChannelSimpleMsg{msg::kChannelClose, remote_id_}));
  }
  // If the peer has not closed yet, the slot stays taken until its CLOSE reaches HandleMessage.
  if (close_received_) Detach();
  return {};
}

}  // namespace quillmoth::ssh::connection
