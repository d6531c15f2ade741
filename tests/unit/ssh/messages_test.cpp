// The sans-I/O pieces: message codecs, the version reader, algorithm negotiation and
// the password authentication machine.
#include <gtest/gtest.h>

#include <functional>

#include "ssh/connection/auth.hpp"
#include "ssh/messages.hpp"
#include "ssh/transport/kex.hpp"
#include "ssh/transport/version.hpp"

namespace quillmoth::ssh {
namespace {

// The span only views the characters, so the string behind it must outlive every use. A bare
// literal is cut at its first NUL; data with NULs needs an explicit length.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One row of the codec table. The std::function hides the message type, so rows for different
// messages fit in one vector.
struct CodecCase {
  const char* name;
  std::vector<uint8_t> encoded;
  // Decodes and re-encodes; false when decoding failed.
  std::function<bool(Bytes, std::vector<uint8_t>&)> roundtrip;
  size_t fixed = 0;  // for messages ending in raw bytes: the length of the fixed fields
};

// The lambda captures nothing: M alone selects the Decode and Marshal overloads. The expected
// bytes come from Marshal itself, so a row checks that the two agree, not that the layout matches
// the protocol.
template <typename M>
CodecCase Case(const char* name, const M& m, size_t fixed = 0) {
  return {name, Marshal(m),
          [](Bytes in, std::vector<uint8_t>& out) {
            auto d = M::Decode(in);
            if (!d) return false;
            out = Marshal(*d);
            return true;
          },
          fixed};
}

TEST(Codecs, RoundTripAndRejectTruncatedOrTrailingData) {
  KexInit ki;
  ki.cookie[3] = 9;
  ki.kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  ki.host_key = {"ssh-ed25519"};
  ki.ciphers_c2s = ki.ciphers_s2c = {"aes128-gcm@openssh.com"};
  // macs_s2c is left unset, so an empty name list goes through the round trip as well.
  ki.macs_c2s = {"hmac-sha2-256"};
  ki.comp_c2s = ki.comp_s2c = {"none"};
  ki.first_kex_follows = true;
  // The length is passed because the data begins with a NUL, which would otherwise end the string
  // at once.
  const std::string extra("\x00\x01raw", 5);
  // The trailing number is the size of everything before the raw tail. For "global request" that
  // is 1 message byte, 4 + 13 for the length and text of "tcpip-forward", and 1 for the boolean,
  // 19 in all. Changing a name in such a row means recomputing it.
  std::vector<CodecCase> cases = {
      Case("kexinit", ki),
      Case("kexdh init", KexDHInit{B("client-public")}),
      Case("kexdh reply", KexDHReply{B("key"), B("server-public"), B("sig")}),
      Case("disconnect", Disconnect{11, "bye now", "en"}),
      Case("unimplemented", Unimplemented{77}),
      Case("service request", ServiceMessage{msg::kServiceRequest, "ssh-userauth"}),
      Case("service accept", ServiceMessage{msg::kServiceAccept, "ssh-userauth"}),
      Case("userauth password", UserauthRequest{"u", "ssh-connection", "password", "secret", {}}),
      Case("userauth none", UserauthRequest{"u", "ssh-connection", "none", "", {}}, 32),
      Case("userauth failure", UserauthFailure{{"publickey", "password"}, true}),
      Case("userauth banner", UserauthBanner{"hello\n", ""}),
      Case("global request", GlobalRequestMsg{"tcpip-forward", true, B(extra)}, 19),
      Case("global success", GlobalReplyMsg{true, B(extra)}, 1),
      Case("global failure empty", GlobalReplyMsg{false, {}}, 1),
      Case("channel open", ChannelOpenMsg{"forwarded-tcpip", 3, 1 << 21, 1 << 15, B(extra)}, 32),
      Case("channel open confirm", ChannelOpenConfirmMsg{3, 4, 100, 200, B(extra)}, 17),
      Case("channel open failure", ChannelOpenFailureMsg{3, reason::kConnectFailed, "refused", ""}),
      Case("window adjust", ChannelWindowAdjustMsg{5, 1 << 20}),
      Case("channel data", ChannelDataMsg{5, B(extra)}),
      Case("extended data", ChannelExtendedDataMsg{5, 1, B("err")}),
      Case("channel eof", ChannelSimpleMsg{msg::kChannelEOF, 5}),
      Case("channel close", ChannelSimpleMsg{msg::kChannelClose, 5}),
      Case("channel request", ChannelRequestMsg{5, "exit-status", true, B(std::string_view("\0\0\0\1", 4))}, 21),
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> again;
    ASSERT_TRUE(c.roundtrip(c.encoded, again));
    // Comparing encoded bytes instead of fields covers the whole message without needing an
    // equality operator on each type.
    EXPECT_EQ(again, c.encoded);
    // Messages whose last field is "the rest" accept any tail; the others must not.
    const bool open_ended = c.fixed != 0;
    if (!open_ended) {
      auto longer = c.encoded;
      longer.push_back(0);
      EXPECT_FALSE(c.roundtrip(longer, again)) << "trailing byte accepted";
    }
    // Starts at 0, so empty input is tried too. For an open-ended message, cuts at or past the
    // fixed part run but their result is not judged: "channel open" must fail for cuts 0 to 31 and
    // may pass from 32.
    for (size_t cut = 0; cut < c.encoded.size(); cut++) {
      bool ok = c.roundtrip({c.encoded.data(), cut}, again);
      // A shorter open-ended message may still be a valid one with less extra data.
      if (cut < (open_ended ? c.fixed : c.encoded.size())) {
        EXPECT_FALSE(ok) << "accepted a truncation at " << cut;
      }
    }
    auto wrong = c.encoded;
    wrong[0] = 255;
    EXPECT_FALSE(c.roundtrip(wrong, again)) << "accepted the wrong message number";
  }
}

TEST(Codecs, RawPayloadsKeepTheirBytes) {
  // The reply payload is everything after the message byte: no length added or stripped.
  const uint8_t reply[] = {msg::kRequestSuccess, 0, 0, 0x9c, 0x41};
  auto r = GlobalReplyMsg::Decode(reply);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.end()), (std::vector<uint8_t>{0, 0, 0x9c, 0x41}));
  auto open = Marshal(ChannelOpenMsg{"x", 1, 2, 3, B(std::string("\0a", 2))});
  auto d = ChannelOpenMsg::Decode(open);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->extra.begin(), d->extra.end()), std::string("\0a", 2));
  // Four different bytes in the channel number make a wrong byte order show up.
  EXPECT_EQ(PeekRecipient(Marshal(ChannelDataMsg{0x01020304, {}})), 0x01020304u);
  // Two bytes after the message number are too few for a four-byte channel number, so there is no
  // recipient to return.
  EXPECT_FALSE(PeekRecipient(std::vector<uint8_t>{94, 1, 2}));
}

TEST(VersionReader, Lines) {
  struct Case {
    const char* name;
    std::string input;
    transport::VersionReader::Status want;
    std::string version;
    // Counts every byte through the end of the version line, skipped banner lines included: 7 + 7
    // + 11 = 25 for "banner lines first". What follows, such as "PKT" in the first row, is left to
    // the packet layer.
    size_t consumed;
  };
  using S = transport::VersionReader::Status;
  // Has no line ending, so the reader has to give up on length alone instead of waiting for a
  // newline.
  std::string long_line(300, 'x');
  std::string many;
  for (int i = 0; i < 100; i++) many += "line\r\n";
  std::vector<Case> cases = {
      {"plain", "SSH-2.0-OpenSSH_9.2\r\nPKT", S::Done, "SSH-2.0-OpenSSH_9.2", 21},
      {"LF only", "SSH-2.0-x\nP", S::Done, "SSH-2.0-x", 10},
      {"1.99", "SSH-1.99-old\r\n", S::Done, "SSH-1.99-old", 14},
      {"banner lines first", "hello\r\nworld\r\nSSH-2.0-s\r\n", S::Done, "SSH-2.0-s", 25},
      {"partial", "SSH-2.0-abc", S::NeedMore, "", 11},
      {"version 1", "SSH-1.5-old\r\n", S::Failed, "", 0},
      {"line too long", long_line, S::Failed, "", 0},
      {"too many lines", many, S::Failed, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::VersionReader vr;
    auto r = vr.Feed(B(c.input));
    EXPECT_EQ(r.status, c.want);
    // On failure the consumed count is not compared, so the zeros in those rows are only
    // placeholders.
    if (c.want != S::Failed) {
      EXPECT_EQ(r.consumed, c.consumed);
    }
    if (c.want == S::Done) {
      EXPECT_EQ(vr.version(), c.version);
    }
    if (c.want == S::Failed) {
      EXPECT_TRUE(r.err);
    }
  }
  // Byte by byte gives the same answer.
  transport::VersionReader vr;
  std::string in = "x\r\nSSH-2.0-y\r\n";
  // Each one-byte string is gone after its statement, so the reader must keep the partial line
  // itself. Only the 14th byte, the final LF, may yield Done; the CR before it may not.
  for (size_t i = 0; i < in.size(); i++) {
    auto r = vr.Feed(B(in.substr(i, 1)));
    EXPECT_EQ(r.status, i + 1 == in.size() ? S::Done : S::NeedMore);
  }
  EXPECT_EQ(vr.version(), "SSH-2.0-y");
}

TEST(Negotiate, ClientPreferenceWinsAndFailuresNameTheCategory) {
  // The two sides rank their shared algorithms differently, so each result shows whose order
  // counted. The server prefers aes128-ctr from client to server, yet the client's first choice,
  // aes128-gcm, must win. ssh-ed25519 is passed over because the server does not offer it.
  KexInit c, s;
  c.kex = {"curve25519-sha256", "ecdh-sha2-nistp256", "kex-strict-c-v00@openssh.com"};
  s.kex = {"kex-strict-s-v00@openssh.com", "ecdh-sha2-nistp256", "curve25519-sha256"};
  c.host_key = {"ssh-ed25519", "rsa-sha2-256"};
  s.host_key = {"rsa-sha2-256"};
  c.ciphers_c2s = c.ciphers_s2c = {"aes128-gcm@openssh.com", "aes128-ctr"};
  s.ciphers_c2s = {"aes128-ctr", "aes128-gcm@openssh.com"};
  s.ciphers_s2c = {"aes128-ctr"};
  c.macs_c2s = c.macs_s2c = {"hmac-sha2-256"};
  s.macs_c2s = s.macs_s2c = {"hmac-sha2-256"};
  c.comp_c2s = c.comp_s2c = s.comp_c2s = s.comp_s2c = {"none"};
  transport::Algorithms a;
  // An Error converts to true when it holds a failure, so false here means negotiation succeeded.
  ASSERT_FALSE(transport::Negotiate(c, s, a));
  EXPECT_EQ(a.kex, "curve25519-sha256");
  EXPECT_EQ(a.host_key, "rsa-sha2-256");
  EXPECT_EQ(a.cipher_c2s, "aes128-gcm@openssh.com");
  EXPECT_EQ(a.mac_c2s, "");  // AEAD: no MAC
  EXPECT_EQ(a.cipher_s2c, "aes128-ctr");
  EXPECT_EQ(a.mac_s2c, "hmac-sha2-256");
  // The server's guess was its first kex, not ours.
  EXPECT_TRUE(transport::GuessWrong(s, a));

  struct Break {
    const char* what;
    std::function<void(KexInit&)> edit;
  };
  // Each edit leaves one server list with nothing in common with the client's. The MAC row uses
  // the server to client direction because aes128-ctr is chosen there and needs a MAC; the other
  // direction settles on an AEAD cipher and has none to negotiate.
  std::vector<Break> breaks = {
      {"key exchange", [](KexInit& k) { k.kex = {"kex-strict-s-v00@openssh.com"}; }},
      {"host key", [](KexInit& k) { k.host_key = {"ssh-dss"}; }},
      {"client to server cipher", [](KexInit& k) { k.ciphers_c2s = {"3des-cbc"}; }},
      {"server to client MAC", [](KexInit& k) { k.macs_s2c = {"hmac-md5"}; }},
      {"compression", [](KexInit& k) { k.comp_s2c = {"zlib"}; }},
  };
  for (auto& b : breaks) {
    // A fresh copy for each row keeps one broken list from causing the next row's error.
    KexInit s2 = s;
    b.edit(s2);
    auto err = transport::Negotiate(c, s2, a);
    ASSERT_TRUE(err) << b.what;
    EXPECT_NE(err.text().find(b.what), std::string::npos) << err.text();
  }
}

TEST(PasswordAuth, ServiceAndPasswordRequestsGoTogether) {
  const uint8_t success[] = {msg::kUserauthSuccess};
  auto accept = Marshal(ServiceMessage{msg::kServiceAccept, "ssh-userauth"});
  auto banner = Marshal(UserauthBanner{"hi", ""});
  auto fail_pw = Marshal(UserauthFailure{{"password", "publickey"}, false});
  auto fail_pk = Marshal(UserauthFailure{{"publickey"}, false});

  // Both requests at once; the accept asks for nothing more.
  connection::PasswordAuth a("u", "p");
  auto s = a.Start();
  // Fatal on mismatch, because the lines below index both entries.
  ASSERT_EQ(s.send.size(), 2u);
  EXPECT_EQ(ServiceMessage::Decode(s.send[0])->name, "ssh-userauth");
  auto pw = UserauthRequest::Decode(s.send[1]);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->method, "password");
  EXPECT_EQ(pw->password, "p");
  EXPECT_EQ(pw->service, "ssh-connection");
  s = a.Handle(accept);
  EXPECT_TRUE(s.send.empty() && !s.err && !s.done);
  // A banner may arrive in the middle of authentication and must neither end it nor trigger a
  // reply.
  s = a.Handle(banner);
  EXPECT_TRUE(s.send.empty() && !s.err && !s.done);
  s = a.Handle(success);
  EXPECT_TRUE(s.done);

  // Password refused, whether or not the server still lists it.
  for (const auto& refusal : {fail_pw, fail_pk}) {
    // A new machine for each refusal, brought to the point where the service is accepted and the
    // password is awaiting judgement.
    connection::PasswordAuth b("u", "p");
    b.Start();
    b.Handle(accept);
    s = b.Handle(refusal);
    ASSERT_TRUE(s.err);
    EXPECT_NE(s.err.text().find("unable to authenticate, attempted methods [password]"), std::string::npos)
        << s.err.text();
    // The error must match the sentinel as well as carry the text, so callers can recognise the
    // failure without parsing the message.
    EXPECT_TRUE(s.err.is(connection::ErrUnableToAuthenticate()));
  }

  // A message out of place: success before the service was accepted.
  connection::PasswordAuth d("u", "p");
  d.Start();
  // No service accept was handled first, so this success must be reported as an error and not as a
  // completed login.
  s = d.Handle(success);
  EXPECT_TRUE(s.err);
}

}  // namespace
}  // namespace quillmoth::ssh
