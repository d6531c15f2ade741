// Server-opened channels may only name the targets the user published.
#include <gtest/gtest.h>

#include "tunnel/published_targets.hpp"

namespace quillmoth::tunnel {
namespace {

settings::Remotes Decode(std::initializer_list<const char*> texts) {
  settings::Remotes out;
  for (const char* t : texts) {
    auto [r, err] = settings::DecodeRemote(t);
    EXPECT_FALSE(err) << t << ": " << err.text();
    if (r) out.push_back(r);
  }
  return out;
}

TEST(PublishedTargets, OnlyConfiguredReverseTargetsAreAllowed) {
  using namespace std::literals;
  const PublishedTargets published(Decode({"R:0.0.0.0:7000:127.0.0.1:8080", "R:7001:Example.ORG:0443/tls",
                                           "R:7002:[2001:db8::1]:53/udp", "R:7003:9000",
                                           "127.0.0.1:7004:127.0.0.1:5432"}));
  struct Case {
    std::string_view target;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1:8080/tcp", true},
      {"127.0.0.1:8080/TCP", true},
      {"example.org:443/tls", true},       // host without regard to case, port by value
      {"EXAMPLE.org:00443/TLS", true},
      {"[2001:db8::1]:53/udp", true},
      {"127.0.0.1:9000", true},            // an empty host is 127.0.0.1
      {"127.0.0.1:8081", false},           // another port
      {"127.0.0.2:8080", false},           // another host
      {"localhost:8080", false},           // the same place by another name
      {"127.0.0.1:8080/udp", false},       // another protocol
      {"127.0.0.1:8080/tls", false},
      {"example.org:443", false},
      {"127.0.0.1:5432", false},           // a forward remote's target is not published
      {"socks", false},                    // no socks remote
      {"169.254.169.254:80", false},
      {"127.0.0.1:8080\n", false},
      {"\x1b[2J\x00\xff:80"sv, false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(published.Allows(c.target), c.allowed) << c.target;
}

TEST(PublishedTargets, SocksOnlyWithAReverseSocksRemote) {
  EXPECT_TRUE(PublishedTargets(Decode({"R:7000:socks"})).Allows("socks"));
  EXPECT_FALSE(PublishedTargets(Decode({"R:7000:socks"})).Allows("socks/udp"));
  EXPECT_FALSE(PublishedTargets(Decode({"7000:socks"})).Allows("socks"));
  EXPECT_FALSE(PublishedTargets().Allows("127.0.0.1:80"));
}

}  // namespace
}  // namespace quillmoth::tunnel
