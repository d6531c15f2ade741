#include "ssh/connection/auth.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "ssh/messages.hpp"

namespace quillmoth::ssh::connection {
namespace {
constexpr std::string_view kUserauthService = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";
}  // namespace

std::vector<uint8_t> PasswordAuth::Request(std::string_view method) const {
  UserauthRequest r;
  r.user = user_;
  r.service = kConnectionService;
  r.method = method;
  r.password = password_;
  return Marshal(r);
}

PasswordAuth::Step PasswordAuth::Start() {
  Step s;
  state_ = State::WaitAccept;
  s.send.push_back(Marshal(ServiceMessage{msg::kServiceRequest, kUserauthService}));
  // The password request goes right behind the service request: after a key exchange
  // that authenticated the server by its signature the client need not wait for the
  // accept (RFC 4253 section 10), and servers handle the two in order. The "none"
  // probe would only cost a round trip to learn what we try anyway.
  attempted_.push_back("password");
  s.send.push_back(Request("password"));
  return s;
}

const common::Error& ErrUnableToAuthenticate() {
  static const common::Error e = common::Error::New("ssh: unable to authenticate");
  return e;
}

PasswordAuth::Step PasswordAuth::Refused(const std::vector<std::string>& remaining) {
  Step s;
  state_ = State::Failed;
  std::string tried;
  for (const auto& m : attempted_) tried += (tried.empty() ? "" : " ") + m;
  std::string left;
  for (const auto& m : remaining) left += (left.empty() ? "" : " ") + m;
  s.err = common::Error::Wrap(
      common::Sprintf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain%s", tried,
                      left.empty() ? std::string() : " (server offers [" + left + "])"),
      ErrUnableToAuthenticate());
  return s;
}

PasswordAuth::Step PasswordAuth::Handle(std::span<const uint8_t> payload) {
  Step s;
  uint8_t t = payload.empty() ? 0 : payload[0];
  if (t == msg::kUserauthBanner) {
    if (!UserauthBanner::Decode(payload)) s.err = common::Error::New("ssh: malformed authentication banner");
    return s;
  }
  switch (state_) {
    case State::WaitAccept: {
      auto m = ServiceMessage::Decode(payload);
      if (!m || m->type != msg::kServiceAccept) break;
      if (m->name != kUserauthService) {
        s.err = common::Errorf("ssh: server accepted service %q, not %q", std::string(m->name), kUserauthService);
        return s;
      }
      state_ = State::WaitPassword;
      return s;
    }
    case State::WaitPassword: {
      if (t == msg::kUserauthSuccess && payload.size() == 1) {
        state_ = State::Done;
        s.done = true;
        return s;
      }
      if (t == msg::kUserauthPasswdChangeReq) return Refused({});
      auto m = UserauthFailure::Decode(payload);
      if (!m) break;
      return Refused(m->methods);
    }
    default:
      break;
  }
  state_ = State::Failed;
  s.err = common::Errorf("ssh: unexpected message %d during authentication", t);
  return s;
}

}  // namespace quillmoth::ssh::connection
