// The session configuration's JSON form, environment settings and the credential split.
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/config.hpp"
#include "settings/env.hpp"
#include "settings/user.hpp"

using namespace quillmoth::settings;
using namespace std::chrono_literals;

// Pins the exact JSON text: key order, ports as strings, and flags present even when false. A
// reordered or omitted field would fail here.
TEST(EncodeConfig, TLSCommandPayload) {
  Config c{"v0.0.5-alpha", {}};
  for (const char* t : {"R:7000:127.0.0.1:31337", "127.0.0.1:31337/tls:example.org:443/tls"}) {
    auto [r, err] = DecodeRemote(t);
    ASSERT_FALSE(err);
    c.remotes.push_back(r);
  }
  EXPECT_EQ(EncodeConfig(c),
            R"({"Version":"v0.0.5-alpha","Remotes":[{"LocalHost":"0.0.0.0","LocalPort":"7000","LocalProto":"tcp","RemoteHost":"127.0.0.1","RemotePort":"31337","RemoteProto":"tcp","Socks":false,"Reverse":true,"Stdio":false},{"LocalHost":"127.0.0.1","LocalPort":"31337","LocalProto":"tls","RemoteHost":"example.org","RemotePort":"443","RemoteProto":"tls","Socks":false,"Reverse":false,"Stdio":false}]})");
}

TEST(EncodeConfig, NullRemotesAndEscapes) {
  EXPECT_EQ(EncodeConfig(Config{"v1", {}}), R"({"Version":"v1","Remotes":null})");
  auto r = std::make_shared<Remote>();
  r->RemoteHost = "a&b<c>d\"e\\f\n\x01 \xE2\x80\xA8\xE2\x80\xA9 \xff caf\xC3\xA9";
  EXPECT_EQ(EncodeConfig(Config{"v", {r}}),
            R"({"Version":"v","Remotes":[{"LocalHost":"","LocalPort":"","LocalProto":"","RemoteHost":"a\u0026b\u003cc\u003ed\"e\\f\n\u0001 \u2028\u2029 \ufffd café","RemotePort":"","RemoteProto":"","Socks":false,"Reverse":false,"Stdio":false}]})");
}

TEST(Env, IntAndDurationGrammars) {
  // An optional sign and decimal digits within int64 are accepted. Anything else, including one
  // past INT64_MAX, yields the default 9012 rather than a clamped or partly read number.
  const std::pair<const char*, int64_t> ints[] = {
      {nullptr, 9012}, {"", 9012}, {"+512", 512}, {"512", 512}, {"-1", -1}, {"512 bytes", 9012},
      {"1e3", 9012}, {"0x200", 9012}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 9012},
      {"-9223372036854775808", INT64_MIN},
  };
  for (auto [v, want] : ints) {
    if (v) setenv("QUILLMOTH_UDP_MAX_SIZE", v, 1);
    else unsetenv("QUILLMOTH_UDP_MAX_SIZE");
    EXPECT_EQ(EnvInt("UDP_MAX_SIZE", 9012), want) << (v ? v : "unset");
  }
  setenv("UDP_MAX_SIZE", "5", 1);  // no prefix: no effect
  // The loop's last pass left INT64_MIN in the prefixed variable, which would otherwise hide
  // whether the unprefixed one is read.
  unsetenv("QUILLMOTH_UDP_MAX_SIZE");
  EXPECT_EQ(EnvInt("UDP_MAX_SIZE", 9012), 9012);

  // A number needs a unit, so "5" falls back to 35s, but a bare "0" is accepted. Units add up:
  // 1m30s is 90s.
  const std::pair<const char*, quillmoth::common::Duration> durs[] = {
      {nullptr, 35s}, {"", 35s}, {"5", 35s}, {"five seconds", 35s}, {"5s", 5s}, {"0", 0s}, {"1m30s", 90s},
  };
  for (auto [v, want] : durs) {
    if (v) setenv("QUILLMOTH_SSH_WAIT", v, 1);
    else unsetenv("QUILLMOTH_SSH_WAIT");
    EXPECT_EQ(EnvDuration("SSH_WAIT", 35s), want) << (v ? v : "unset");
  }
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  unsetenv("QUILLMOTH_SSH_WAIT");
}

// Later colons stay in the second half, so it may contain them. Text without a colon gives two
// empty strings, not a user with no password.
TEST(ParseAuth, SplitsAtFirstColon) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParseAuth("u:p"), P("u", "p"));
  EXPECT_EQ(ParseAuth("u:p:q"), P("u", "p:q"));
  EXPECT_EQ(ParseAuth(":p"), P("", "p"));
  EXPECT_EQ(ParseAuth("u:"), P("u", ""));
  EXPECT_EQ(ParseAuth("u"), P("", ""));
}
