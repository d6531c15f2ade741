// Client construction: address normalisation, TLS settings, remotes, proxy, back-off.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "client/client.hpp"

using namespace quillmoth;
using namespace std::chrono_literals;

namespace {
common::Result<std::unique_ptr<client::Client>> make(client::Config& c) {
  return client::Client::NewClient(c);
}
}  // namespace

TEST(NewClient, ServerAddressAndRetryInterval) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.org", "ws://example.org:80"},
      {"https://example.org", "wss://example.org:443"},
      {"https://example.org:80/x", "wss://example.org:80/x"},
      {"http://[::1]", "ws://[::1]:80"},
      {"https://127.0.0.1:8443/", "wss://127.0.0.1:8443/"},
      {"ex", "ws://ex:80"},
  };
  for (auto [in, want] : cases) {
    client::Config c;
    c.Server = in;
    c.TLS.SkipVerify = true;
    auto [cl, err] = make(c);
    ASSERT_FALSE(err) << in << ": " << err.text();
    EXPECT_EQ(cl->server(), want) << in;
  }
  client::Config c;
  c.Server = "example.org";
  EXPECT_EQ(c.MaxRetryInterval, 0s);
  c.MaxRetryInterval = 500ms;
  make(c);
  EXPECT_EQ(c.Server, "http://example.org");
  EXPECT_EQ(c.MaxRetryInterval, 5min);
  c.MaxRetryInterval = 1s;
  make(c);
  EXPECT_EQ(c.MaxRetryInterval, 1s);
}

TEST(NewClient, Refusals) {
  struct Case {
    const char* what;
    std::function<void(client::Config&)> set;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"missing CA file", [](auto& c) { c.Server = "https://x"; c.TLS.CA = "/nonexistent/ca.pem"; }, "Failed to load file: /nonexistent/ca.pem"},
      {"CA ignored when verification is off", [](auto& c) { c.Server = "https://x"; c.TLS.SkipVerify = true; c.TLS.CA = "/nonexistent"; }, ""},
      {"no TLS files read for ws", [](auto& c) { c.Server = "http://x"; c.TLS.CA = "/nonexistent"; c.TLS.Key = "/nonexistent"; }, ""},
      {"key without certificate", [](auto& c) { c.Server = "https://x"; c.TLS.SkipVerify = true; c.TLS.Key = "/nonexistent"; }, "Please specify client BOTH cert and key"},
      {"bad remote", [](auto& c) { c.Server = "x"; c.Remotes = {"a:b:c:d:e"}; }, "Failed to decode remote 'a:b:c:d:e': Invalid remote"},
      {"two stdio remotes", [](auto& c) { c.Server = "x"; c.Remotes = {"stdio:a:1", "stdio:b:2"}; }, "Only one stdio is allowed"},
      {"socks5 proxy passes construction", [](auto& c) { c.Server = "x"; c.Proxy = "socks5://127.0.0.1:1080"; }, ""},
      {"no remotes", [](auto& c) { c.Server = "x"; }, ""},
  };
  for (const auto& tc : cases) {
    client::Config c;
    tc.set(c);
    auto [cl, err] = make(c);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.what << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), tc.want) << tc.what;
      EXPECT_EQ(cl, nullptr) << tc.what;
    }
  }
}

TEST(NewClient, TunnelFlagsFollowTheRemotes) {
  client::Config c;
  c.Server = "x";
  // A forward SOCKS remote (on a port that is free now) next to another, reverse remote.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(probe.local_endpoint().port());
  probe.close();
  c.Remotes = {port + ":socks", "R:0.0.0.0:7000:127.0.0.1:80"};
  auto [cl, err] = make(c);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(cl->tunnel()->config().Outbound);
  EXPECT_TRUE(cl->tunnel()->config().Socks);
  client::Config none;
  none.Server = "x";
  auto [cl2, err2] = make(none);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(cl2->tunnel()->config().Outbound);
  EXPECT_FALSE(cl2->tunnel()->config().Socks);
}

TEST(NewClient, ProxyPasswordIsMasked) {
  client::Config c;
  c.Server = "x";
  c.Proxy = "http://user:secret@127.0.0.1:3128";
  auto [cl, err] = make(c);
  ASSERT_FALSE(err);
  EXPECT_EQ(cl->RedactedProxy(), "http://user:xxxxx@127.0.0.1:3128");
}

TEST(Backoff, DoublesToTheMaximum) {
  using client::Client;
  const common::Duration want[] = {30s, 1min, 2min, 4min, 5min, 5min, 5min};
  for (uint64_t n = 0; n < std::size(want); ++n) EXPECT_EQ(Client::Backoff(n, 5min), want[n]) << n;
  EXPECT_EQ(Client::Backoff(0, 20s), 20s);
  EXPECT_EQ(Client::Backoff(3, 20s), 20s);
  EXPECT_EQ(Client::Backoff(200, 5min), 5min);  // no overflow however long it failed
}
