/*
 * Turns packets handed over synchronously by the transport into results that coroutines wait for.
 * HandlePacket sorts each message by number: authentication steps go to HandleAuth, requests,
 * opens and replies go into queues, and channel messages go to the slot their local id names.
 * Waiting coroutines share one signal, so each loops and rechecks its own condition after waking.
 * HandleEnd records the end error, which later sends and waits then report. Requests and channel
 * opens hold the multiplexer weakly and answer for themselves when dropped, while a suspended
 * coroutine holds it strongly through `self`.
 */
#include "ssh/connection/mux.hpp"

#include "common/format.hpp"

namespace quillmoth::ssh::connection {

GlobalRequest::GlobalRequest(std::weak_ptr<Mux> mux, std::string type, bool want_reply, Bytes payload, uint64_t seq)
    : mux_(std::move(mux)), type_(std::move(type)), want_reply_(want_reply), payload_(payload.begin(), payload.end()),
      seq_(seq) {}

// Dropping a request that wants a reply has to answer it: its sequence number is already taken,
// and SendGlobalReply holds back every later reply until this one is in.
GlobalRequest::~GlobalRequest() {
  if (want_reply_ && !replied_) Reply(false);
}

common::Error GlobalRequest::Reply(bool ok, std::span<const uint8_t> payload) {
  if (replied_) return common::Error::New("ssh: request already answered");
  // Set before anything can fail, so neither a second call nor the destructor answers again.
  replied_ = true;
  // Without a wanted reply this succeeds and sends nothing; the sequence number is then a
  // meaningless 0 and must not reach SendGlobalReply.
  if (!want_reply_) return {};
  auto mux = mux_.lock();
  if (!mux) return common::ErrClosed();
  if (mux->end_error()) return mux->end_error();
  mux->SendGlobalReply(seq_, ok, payload);
  return {};
}

// The extra data is copied because the object outlives the packet it was decoded from.
NewChannel::NewChannel(std::weak_ptr<Mux> mux, const ChannelOpenMsg& m)
    : mux_(std::move(mux)), type_(m.type), extra_(m.extra.begin(), m.extra.end()), remote_id_(m.sender),
      window_(m.window), max_packet_(m.max_packet) {}

NewChannel::~NewChannel() {
  if (!answered_) Reject(reason::kAdministrativelyProhibited, "channel not accepted");
}

common::Result<std::shared_ptr<Channel>> NewChannel::Accept(uint32_t initial_window) {
  if (answered_) return {nullptr, common::Error::New("ssh: channel open already answered")};
  // Marked answered before the checks below, so a failed accept is not followed by a rejection
  // from the destructor.
  answered_ = true;
  auto mux = mux_.lock();
  if (!mux) return {nullptr, common::ErrClosed()};
  // Checked before the channel is made: HandleEnd has already cleared the slots, and a channel
  // registered afterwards would not be told of the end.
  if (mux->end_error()) return {nullptr, mux->end_error()};
  auto ch = std::make_shared<Channel>(mux, type_);
  // The channel and the confirmation get the same `initial_window`, so our own accounting matches
  // what the peer is told it may send.
  ch->Accepted(remote_id_, window_, max_packet_, initial_window);
  if (auto err = mux->Queue(Marshal(ChannelOpenConfirmMsg{remote_id_, ch->id(), initial_window, kMaxPacket, {}})))
    return {nullptr, err};
  return {ch, {}};
}

common::Error NewChannel::Reject(uint32_t reason_code, std::string_view description) {
  if (answered_) return common::Error::New("ssh: channel open already answered");
  answered_ = true;
  auto mux = mux_.lock();
  if (!mux) return common::ErrClosed();
  return mux->Queue(Marshal(ChannelOpenFailureMsg{remote_id_, reason_code, description, ""}));
}

// The signal takes its executor from `t_`, not from `t`, which has been moved from by then; `t_`
// must stay declared before `signal_`.
Mux::Mux(std::shared_ptr<transport::Transport> t) : t_(std::move(t)), signal_(t_->executor()) {}

Mux::~Mux() = default;

// Reuses the most recently freed id first, else appends a slot. With ids 0 to 2 in use the next is
// 3; if 0 and then 2 are freed, the next is 2. The slot keeps a plain pointer, so a channel has to
// leave through FreeSlot or Orphan before it is destroyed.
uint32_t Mux::AllocId(Channel* ch) {
  uint32_t id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[id] = Slot{ch, true, false};
  return id;
}

common::Error Mux::Queue(std::span<const uint8_t> payload) {
  if (end_err_) return end_err_;
  return t_->Queue(payload);
}

void Mux::FreeSlot(uint32_t id) {
  // After the end this does nothing: HandleEnd walks the slots while calling into channels, then
  // clears them all itself.
  if (end_err_ || id >= slots_.size() || !slots_[id].used) return;
  slots_[id] = Slot{};
  free_ids_.push_back(id);
}

void Mux::Orphan(uint32_t id, bool opening) {
  if (end_err_ || id >= slots_.size() || !slots_[id].used) return;
  // The slot stays marked used, so the id is not given to a new channel that would then receive
  // the old one's late messages.
  slots_[id].ch = nullptr;
  slots_[id].zombie_opening = opening;
}

void Mux::SendGlobalReply(uint64_t seq, bool ok, std::span<const uint8_t> payload) {
  // Replies may be given in any order but leave in request order. If request 1 is answered before
  // request 0, its reply is stored here; answering 0 then sends both and moves `next_reply_seq_`
  // to 2.
  ready_replies_[seq] = Marshal(GlobalReplyMsg{ok, payload});
  while (!ready_replies_.empty() && ready_replies_.begin()->first == next_reply_seq_) {
    t_->Queue(ready_replies_.begin()->second);
    ready_replies_.erase(ready_replies_.begin());
    next_reply_seq_++;
  }
}

common::Error Mux::SendAuthStep(PasswordAuth::Step& step) {
  for (auto& p : step.send) {
    if (auto err = t_->Queue(p)) return err;
  }
  if (!step.send.empty()) t_->round_trips().Sent();
  // A failed authentication is kept for AuthenticationDone and not returned; the return value
  // reports just a failure to queue.
  if (step.err) auth_err_ = step.err;
  if (step.done) authed_ = true;
  if (step.err || step.done) signal_.Notify();
  return {};
}

awaitable<common::Error> Mux::Authenticate(std::string user, std::string password) {
  if (auto err = BeginAuthentication(std::move(user), std::move(password))) co_return err;
  co_return co_await AuthenticationDone();
}

common::Error Mux::BeginAuthentication(std::string user, std::string password) {
  // Must be set before the server's first authentication message, which HandleAuth refuses while
  // there is no `auth_`.
  auth_ = std::make_unique<PasswordAuth>(std::move(user), std::move(password));
  auto step = auth_->Start();
  return SendAuthStep(step);
}

awaitable<common::Error> Mux::AuthenticationDone() {
  auto self = shared_from_this();
  while (!authed_ && !auth_err_ && !end_err_) co_await signal_.Wait();
  // The authentication error comes before the end error, so a caller learns of a refusal even if
  // the connection ended right after it.
  if (auth_err_) co_return auth_err_;
  if (!authed_) co_return end_err_;
  co_return common::Error{};
}

common::Error Mux::HandleAuth(std::span<const uint8_t> payload) {
  if (!auth_ || auth_err_) return common::Errorf("ssh: unexpected message %d before authentication", payload[0]);
  // A banner may come at any time during authentication and answers nothing, so it does not count
  // as the end of a round trip.
  if (payload[0] != msg::kUserauthBanner) t_->round_trips().Answered();
  auto step = auth_->Handle(payload);
  if (auto err = SendAuthStep(step)) return err;
  return {};
}

// Message numbers (RFC 4250 section 4.1): 5-6 service request/accept, 50-79 user
// authentication, 80-89 global requests and their replies, 90-127 channels (91-100
// name a channel of ours by its local id).
common::Error Mux::HandlePacket(std::span<const uint8_t> payload, uint32_t seq) {
  // Relies on a payload of at least one byte, the message number.
  const uint8_t t = payload[0];
  if (t == msg::kExtInfo) return {};
  if (!authed_) {
    if ((t >= msg::kServiceRequest && t <= msg::kServiceAccept) || (t >= 50 && t <= 79)) return HandleAuth(payload);
    if (t >= 80 && t <= 127) return common::Errorf("ssh: connection message %d before authentication", t);
  } else if (t >= 50 && t <= 79) {
    return {};  // late authentication messages are ignored
  }
  switch (t) {
    case msg::kGlobalRequest: {
      auto m = GlobalRequestMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed global request");
      // Numbers count want-reply requests alone, since a number that never gets a reply would
      // block those after it.
      uint64_t seq_no = m->want_reply ? next_request_seq_++ : 0;
      auto req = std::make_shared<GlobalRequest>(weak_from_this(), std::string(m->name), m->want_reply, m->payload,
                                                 seq_no);
      // Returning destroys `req`, whose destructor queues the failure reply. Its number was taken
      // above, so that reply still waits its turn behind the 64 requests already queued.
      if (requests_.size() >= kMaxQueuedRequests) return {};  // dropped: refused when wanted
      requests_.push_back(std::move(req));
      signal_.Notify();
      return {};
    }
    case msg::kRequestSuccess:
    case msg::kRequestFailure: {
      auto m = GlobalReplyMsg::Decode(payload);
      // Global replies carry no identifier, so the oldest pending request is the one answered; one
      // with nothing pending is an error.
      if (!m || pending_replies_.empty()) return common::Error::New("ssh: unexpected global request reply");
      auto p = std::move(pending_replies_.front());
      pending_replies_.pop_front();
      t_->round_trips().Answered();
      p->done = true;
      const auto now = TunerClock::now();
      // Measures from the queueing of the request to its reply.
      rtt_.Sample(now, now - p->sent);
      p->reply.ok = m->ok;
      p->reply.payload.assign(m->payload.begin(), m->payload.end());
      signal_.Notify();
      return {};
    }
    case msg::kChannelOpen: {
      auto m = ChannelOpenMsg::Decode(payload);
      if (!m) return common::Error::New("ssh: malformed channel open");
      if (m->max_packet == 0) return common::Error::New("ssh: channel open with maximum packet size 0");
      // With the queue full the open is refused at once; the connection goes on.
      if (new_channels_.size() >= kMaxQueuedChannels)
        return t_->Queue(
            Marshal(ChannelOpenFailureMsg{m->sender, reason::kResourceShortage, "too many pending channels", ""}));
      new_channels_.push_back(std::make_shared<NewChannel>(weak_from_this(), *m));
      signal_.Notify();
      return {};
    }
  }
  if (t >= msg::kChannelOpenConfirmation && t <= msg::kChannelFailure) return HandleChannelMessage(t, payload);
  wire::Writer w;
  // Names the refused packet by its sequence number, as the peer cannot tell otherwise which
  // message was meant.
  Unimplemented{seq}.Encode(w);
  return t_->Queue(w.bytes());
}

common::Error Mux::HandleZombie(uint32_t id, uint8_t t, std::span<const uint8_t> payload) {
  Slot& s = slots_[id];
  if (t == msg::kChannelOpenConfirmation && s.zombie_opening) {
    auto m = ChannelOpenConfirmMsg::Decode(payload);
    if (!m) return common::Error::New("ssh: malformed channel open confirmation");
    // The peer now has a channel open that nobody here holds, so it is told to close it. The slot
    // stays taken until the peer's own CLOSE arrives and frees it below.
    s.zombie_opening = false;
    return t_->Queue(Marshal(ChannelSimpleMsg{msg::kChannelClose, m->sender}));
  }
  if (t == msg::kChannelOpenFailure && s.zombie_opening) {
    FreeSlot(id);
    return {};
  }
  if (t == msg::kChannelClose && !s.zombie_opening) FreeSlot(id);
  return {};  // anything else for a channel nobody holds is dropped
}

// Routes by local id only: the channel handles its own messages.
common::Error Mux::HandleChannelMessage(uint8_t t, std::span<const uint8_t> payload) {
  auto id = PeekRecipient(payload);
  if (!id) return common::Errorf("ssh: malformed channel message %d", t);
  // A freed id counts as unknown, so a message after both sides have closed is an error, whereas
  // one for an orphaned slot goes to HandleZombie.
  if (*id >= slots_.size() || !slots_[*id].used) return common::Errorf("ssh: message %d for unknown channel %d", t, *id);
  Channel* ch = slots_[*id].ch;
  if (!ch) return HandleZombie(*id, t, payload);
  return ch->HandleMessage(t, payload);
}

void Mux::HandleEnd(const common::Error& err) {
  // Set first: it turns FreeSlot and Orphan into no-ops while the loop below runs, and makes the
  // rejections from the cleared `new_channels_` return this error and send nothing.
  end_err_ = err;
  for (auto& s : slots_) {
    if (s.ch) s.ch->OnEnd(err);
  }
  slots_.clear();
  free_ids_.clear();
  for (auto& p : pending_replies_) {
    p->done = true;
    p->reply.err = err;
  }
  // Waiters share ownership of their entries, so they still read the error stored above.
  // `requests_` is left alone, and NextRequest hands out what it holds before reporting the end.
  pending_replies_.clear();
  new_channels_.clear();
  signal_.Notify();
}

awaitable<Mux::Reply> Mux::SendRequest(std::string_view name, bool want_reply, std::span<const uint8_t> payload) {
  auto self = shared_from_this();
  std::string n(name);
  // The name and payload are copied because the caller's views may not last through the waits
  // below.
  std::vector<uint8_t> body(payload.begin(), payload.end());
  if (auto err = co_await t_->WaitWritable()) co_return Reply{false, {}, err};
  if (!want_reply) {
    if (auto err = t_->Queue(Marshal(GlobalRequestMsg{n, false, body}))) co_return Reply{false, {}, err};
    co_return Reply{};
  }
  co_return co_await AwaitReply(QueueRequest(n, body));
}

std::shared_ptr<Mux::PendingReply> Mux::QueueRequest(std::string_view name, std::span<const uint8_t> payload) {
  auto p = std::make_shared<PendingReply>();
  if (auto err = t_->Queue(Marshal(GlobalRequestMsg{name, true, payload}))) {
    // A request that could not be queued comes back already done, so AwaitReply returns its error
    // without waiting, and it takes no place among the pending replies.
    p->done = true;
    p->reply.err = err;
    return p;
  }
  t_->round_trips().Sent();
  p->sent = TunerClock::now();
  pending_replies_.push_back(p);
  return p;
}

awaitable<Mux::Reply> Mux::AwaitReply(std::shared_ptr<PendingReply> p) {
  auto self = shared_from_this();
  while (!p->done) co_await signal_.Wait();
  // The reply is moved out, so a pending reply is good for one await.
  co_return std::move(p->reply);
}

awaitable<std::shared_ptr<GlobalRequest>> Mux::NextRequest() {
  auto self = shared_from_this();
  for (;;) {
    if (!requests_.empty()) {
      auto r = std::move(requests_.front());
      requests_.pop_front();
      co_return r;
    }
    if (end_err_) co_return nullptr;
    co_await signal_.Wait();
  }
}

awaitable<std::shared_ptr<NewChannel>> Mux::NextChannel() {
  auto self = shared_from_this();
  for (;;) {
    if (!new_channels_.empty()) {
      auto c = std::move(new_channels_.front());
      new_channels_.pop_front();
      co_return c;
    }
    if (end_err_) co_return nullptr;
    co_await signal_.Wait();
  }
}

awaitable<common::Result<std::shared_ptr<Channel>>> Mux::OpenChannel(std::string_view type,
                                                                                std::span<const uint8_t> extra) {
  auto self = shared_from_this();
  std::string ty(type);
  std::vector<uint8_t> ex(extra.begin(), extra.end());
  if (auto err = co_await t_->WaitWritable()) co_return common::Result<std::shared_ptr<Channel>>{nullptr, err};
  // The connection may have ended during the wait above; a channel made now would take a slot
  // after HandleEnd cleared them and would not hear of the end.
  if (end_err_) co_return common::Result<std::shared_ptr<Channel>>{nullptr, end_err_};
  // Created before the open is sent, because the message carries its local id and the peer's
  // answer is routed by that id.
  auto ch = std::make_shared<Channel>(self, ty);
  if (auto err = t_->Queue(Marshal(ChannelOpenMsg{ty, ch->id(), kWindowSize, kMaxPacket, ex})))
    co_return common::Result<std::shared_ptr<Channel>>{nullptr, err};
  if (auto err = co_await ch->WaitOpened()) co_return common::Result<std::shared_ptr<Channel>>{nullptr, err};
  co_return common::Result<std::shared_ptr<Channel>>{ch, common::Error{}};
}

awaitable<common::Error> Mux::Wait() {
  auto self = shared_from_this();
  while (!end_err_) co_await signal_.Wait();
  co_return end_err_;
}

common::Error Mux::Close() { return t_->Close(); }

}  // namespace quillmoth::ssh::connection
