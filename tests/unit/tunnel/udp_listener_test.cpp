// The local UDP listener against a scripted SSH server: the channel it opens, records
// both ways, a channel the server ends (one fresh channel, the definition again, no
// busy retry), bad records ending the listener, and the failures of listenUDP.
#include <gtest/gtest.h>

#include "common/tasks.hpp"
#include "ssh/client.hpp"
#include "tunnel/udp_listener.hpp"
#include "unit/ssh/fake_server.hpp"
#include "unit/ssh/mem_stream.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Context;
using common::Error;
using ssh::testing::FakeServer;
using ssh::testing::Payload;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

Udp::endpoint Loopback(uint16_t port) { return Udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class OneConnection final : public SSHTunnel {
 public:
  awaitable<std::shared_ptr<ssh::Connection>> getSSH(const Context& ctx) override {
    calls++;
    co_return ctx.done() ? nullptr : conn;
  }
  bool hasBound() const override { return bound; }
  std::shared_ptr<ssh::Connection> conn;
  bool bound = true;  // had a connection before (none now means "between two")
  int calls = 0;
};

settings::RemotePtr Remote(std::string local_host, std::string local_port) {
  auto r = std::make_shared<settings::Remote>();
  r->LocalHost = std::move(local_host);
  r->LocalPort = std::move(local_port);
  r->LocalProto = "udp";
  r->RemoteHost = "127.0.0.1";
  r->RemotePort = "5353";
  r->RemoteProto = "udp";
  return r;
}

// The server's view of one channel the listener opened.
struct ServerChannel {
  uint32_t peer = 0;
  std::string extra;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}

  // The next CHANNEL_OPEN, confirmed; other packets before it are skipped.
  awaitable<std::optional<ServerChannel>> AcceptChannel(uint32_t our_id) {
    for (;;) {
      auto [p, err] = co_await s_->ReadPacket();
      if (err) co_return std::nullopt;
      if (auto open = ssh::ChannelOpenMsg::Decode(p)) {
        opens++;
        ServerChannel c;
        c.peer = open->sender;
        c.extra = std::string(open->extra.begin(), open->extra.end());
        EXPECT_EQ(open->type, "quillmoth");
        co_await s_->Send(ssh::Marshal(ssh::ChannelOpenConfirmMsg{c.peer, our_id, 1 << 20, 32768, {}}));
        co_return c;
      }
    }
  }
  // Channel data until one whole record; `first` gets the first byte of the channel.
  awaitable<std::optional<std::pair<std::string, std::string>>> ReadRecord(RecordDecoder& dec, Payload& buf,
                                                                           int& first) {
    for (;;) {
      RecordView r;
      auto st = dec.Next(buf, r);
      if (st.err) co_return std::nullopt;
      std::optional<std::pair<std::string, std::string>> out;
      if (st.record) out = std::make_pair(std::string(r.Src), std::string(r.Payload.begin(), r.Payload.end()));
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(st.consumed));
      if (out) co_return out;
      auto [p, err] = co_await s_->ReadPacket();
      if (err) co_return std::nullopt;
      if (auto d = ssh::ChannelDataMsg::Decode(p)) {
        if (first < 0 && !d->data.empty()) first = d->data[0];
        buf.insert(buf.end(), d->data.begin(), d->data.end());
      }
    }
  }
  awaitable<void> SendData(uint32_t peer, std::span<const uint8_t> data) {
    co_await s_->Send(ssh::Marshal(ssh::ChannelDataMsg{peer, data}));
  }
  awaitable<void> EndChannel(uint32_t peer) {
    co_await s_->Send(ssh::Marshal(ssh::ChannelSimpleMsg{ssh::msg::kChannelEOF, peer}));
    co_await s_->Send(ssh::Marshal(ssh::ChannelSimpleMsg{ssh::msg::kChannelClose, peer}));
  }

  int opens = 0;

 private:
  std::shared_ptr<FakeServer> s_;
};

TEST(UDPListener, RecordsBothWaysAndAFreshChannelAfterTheServerEndsOrSpoilsOne) {
  asio::io_context io;
  auto ends = ssh::testing::MemStreamPair(io.get_executor());
  auto client_end = ends.first, server_end = ends.second;
  auto fake = std::make_shared<FakeServer>(server_end);
  auto tun = std::make_shared<OneConnection>();
  std::shared_ptr<UDPListener> listener;
  std::optional<Error> result;
  Context ctx;
  std::function<void()> cancel;
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
  Udp::socket sender(io, Loopback(0));
  sender.non_blocking(true);
  Udp::socket bystander(io, Loopback(0));  // never sent to the listener
  bystander.non_blocking(true);
  bool server_done = false;
  std::string sender_text;

  auto client = [&]() -> awaitable<void> {
    ssh::ClientConfig cfg;
    cfg.user = "u";
    cfg.password = "pw";
    cfg.host_key_callback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Error{}; };
    auto [conn, err] = co_await ssh::Connection::Connect(client_end, cfg, "fake", "mem");
    CO_ASSERT(!err);
    tun->conn = conn;
    auto [l, lerr] = co_await listenUDP(common::Logger::NewLogger("udp-test"), tun, Remote("127.0.0.1", "0"));
    CO_ASSERT(!lerr);
    listener = l;
    sender_text = "127.0.0.1:" + std::to_string(sender.local_endpoint().port());
    result = co_await l->run(ctx);
  };
  auto server = [&]() -> awaitable<void> {
    CO_ASSERT(!co_await fake->Handshake());
    CO_ASSERT(!co_await fake->Authenticate());
    ScriptedServer srv(fake);
    // The listener opens its channel at once (its outbound side waits for records).
    auto first = co_await srv.AcceptChannel(10);
    CO_ASSERT(first);
    EXPECT_EQ(first->extra, "127.0.0.1:5353/udp");
    CO_ASSERT(listener);
    const auto to = Loopback(listener->LocalEndpoint().port());
    co_await SendDatagram(sender, B("one"), &to);
    RecordDecoder dec1;
    Payload buf;
    int first_byte1 = -1, first_byte2 = -1;
    auto rec = co_await srv.ReadRecord(dec1, buf, first_byte1);
    CO_ASSERT(rec);
    EXPECT_EQ(rec->first, sender_text);
    EXPECT_EQ(rec->second, "one");

    // An answer goes back to the sender it names; answers for addresses that never
    // sent here (a name to resolve, another local socket) are dropped.
    const std::string bystander_text = "127.0.0.1:" + std::to_string(bystander.local_endpoint().port());
    std::vector<uint8_t> answer(RecordDefinition().begin(), RecordDefinition().end());
    for (const auto& [to, text] : {std::pair{std::string("evil.invalid:53"), "resolve me"},
                                    std::pair{bystander_text, "not yours"}, std::pair{sender_text, "answer"}}) {
      std::vector<uint8_t> value;
      EncodeRecordValue(value, to, B(text));
      answer.insert(answer.end(), value.begin(), value.end());
    }
    co_await srv.SendData(first->peer, answer);
    std::vector<uint8_t> got(64);
    auto r = co_await RecvDatagram(sender, got, nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<ptrdiff_t>(r.value)), "answer");
    auto stray = co_await RecvDatagram(bystander, got, nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    EXPECT_TRUE(stray.err.is(ErrDeadline()));

    // The server ends the channel: without any datagram waiting, the listener opens
    // one fresh channel instead of reading the ended one again.
    co_await srv.EndChannel(first->peer);
    auto second = co_await srv.AcceptChannel(11);
    CO_ASSERT(second);
    EXPECT_EQ(srv.opens, 2);
    co_await SendDatagram(sender, B("two"), &to);
    RecordDecoder dec2;
    Payload buf2;
    auto rec2 = co_await srv.ReadRecord(dec2, buf2, first_byte2);
    CO_ASSERT(rec2);
    EXPECT_EQ(rec2->second, "two");
    // Each channel's stream starts with the definition (its length byte 0x2B).
    EXPECT_EQ(first_byte1, 0x2B);
    EXPECT_EQ(first_byte2, 0x2B);

    // Bytes that are no record spoil that channel only: the listener drops it and
    // carries on with a fresh one.
    std::vector<uint8_t> bad(4, 0x80);
    co_await srv.SendData(second->peer, bad);
    auto third = co_await srv.AcceptChannel(12);
    CO_ASSERT(third);
    EXPECT_EQ(srv.opens, 3);
    EXPECT_FALSE(result.has_value());
    co_await SendDatagram(sender, B("three"), &to);
    RecordDecoder dec3;
    Payload buf3;
    int first_byte3 = -1;
    auto rec3 = co_await srv.ReadRecord(dec3, buf3, first_byte3);
    CO_ASSERT(rec3);
    EXPECT_EQ(rec3->second, "three");
    server_done = true;
    cancel();
    Context wait;
    for (int i = 0; i < 1000 && !result; i++) co_await wait.sleep(std::chrono::milliseconds(20));
    tun->conn->Close();
    io.stop();
  };
  common::Spawn(io.get_executor(), client());
  common::Spawn(io.get_executor(), server());

  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(server_done);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->text();  // ended by its context, not by the server
}

TEST(UDPListener, NoConnectionForTheMomentDropsDatagramsAndWaits) {
  // Between two connections the tunnel has none and says so at once: the listener
  // drops what arrives, asks again now and then (not in a tight loop) and ends only
  // with its context.
  asio::io_context io;
  auto tun = std::make_shared<OneConnection>();
  std::optional<Error> result;
  bool done = false;
  Context ctx;
  std::function<void()> cancel;
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
  Udp::socket sender(io, Loopback(0));
  auto body = [&]() -> awaitable<void> {
    auto [l, err] = co_await listenUDP(common::Logger::NewLogger("udp-test"), tun, Remote("127.0.0.1", "0"));
    CO_ASSERT(!err);
    common::Spawn(co_await asio::this_coro::executor,
                  [](std::shared_ptr<UDPListener> l, Context ctx, std::optional<Error>& out) -> awaitable<void> {
                    out = co_await l->run(ctx);
                  }(l, ctx, result));
    const auto to = Loopback(l->LocalEndpoint().port());
    Context wait;
    for (int i = 0; i < 3; i++) {
      sender.send_to(asio::buffer(std::string_view("lost")), to);
      co_await wait.sleep(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(result.has_value()) << result->text();
    cancel();
    for (int i = 0; i < 1000 && !result; i++) co_await wait.sleep(std::chrono::milliseconds(10));
    done = true;
  };
  common::Spawn(io.get_executor(), body());
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->text();
  // Three datagrams and a few looks from the outbound side, not thousands.
  EXPECT_GE(tun->calls, 3);
  EXPECT_LE(tun->calls, 20);
}

TEST(UDPListener, NoConnectionEverStopsTheListener) {
  // Before the first connection the tunnel waits for one; when none came, the
  // listener gives up with the reason.
  asio::io_context io;
  auto tun = std::make_shared<OneConnection>();
  tun->bound = false;
  std::optional<Error> result;
  common::Spawn(io.get_executor(), [](std::shared_ptr<OneConnection> tun, std::optional<Error>& out) -> awaitable<void> {
    auto [l, err] = co_await listenUDP(common::Logger::NewLogger("udp-test"), tun, Remote("127.0.0.1", "0"));
    CO_ASSERT(!err);
    out = co_await l->run(Context::Background());
  }(tun, result));
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->text().ends_with("ssh-conn nil")) << result->text();
  EXPECT_NE(result->text().find("udp-test: outbound-udpchan: "), std::string::npos) << result->text();
}

TEST(UDPListener, ListenFailuresCarryThePrefixAndTheStep) {
  asio::io_context io;
  Udp::socket taken(io, Loopback(0));
  const std::string taken_port = std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string host, port, want_prefix;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", taken_port, "udp-test: listen: "},
      {"127.0.0.1", "no-such-service", "udp-test: resolve: "},
  };
  for (const auto& c : cases) {
    std::optional<Error> err;
    common::Spawn(io.get_executor(), [](Case c, std::optional<Error>& out) -> awaitable<void> {
      auto [l, e] = co_await listenUDP(common::Logger::NewLogger("udp-test"), std::make_shared<OneConnection>(),
                                       Remote(c.host, c.port));
      EXPECT_FALSE(l);
      out = e;
    }(c, err));
    io.restart();
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(err.has_value()) << c.port;
    EXPECT_TRUE(err->text().starts_with(c.want_prefix)) << c.port << ": " << err->text();
  }
}

TEST(UDPListener, MaxSizeSetting) {
  struct Case {
    const char* value;
    size_t want;
  };
  const Case cases[] = {{nullptr, 9012}, {"1200", 1200}, {"0", 9012}, {"-5", 9012}, {"100000", 65535}, {"x", 9012}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QUILLMOTH_UDP_MAX_SIZE", c.value, 1);
    } else {
      unsetenv("QUILLMOTH_UDP_MAX_SIZE");
    }
    EXPECT_EQ(UDPMaxSize(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("QUILLMOTH_UDP_MAX_SIZE");
}

}  // namespace
}  // namespace quillmoth::tunnel
