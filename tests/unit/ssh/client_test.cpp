// The client against a scripted server over in-memory streams: handshake and
// authentication, strict kex, protocol violations that must end the connection,
// UNIMPLEMENTED replies, bounded queues, reply ordering, and re-keys started by both
// sides in the middle of a transfer both ways.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "common/tasks.hpp"
#include "ssh/client.hpp"
#include "unit/ssh/fake_server.hpp"
#include "unit/ssh/mem_stream.hpp"

namespace quillmoth::ssh {
namespace {

using testing::FakeServer;
using testing::Payload;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string T(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// Bytes of a literal, its terminating zero left out (avoids brace lists inside
// coroutines, which g++ 12 miscompiles).
template <size_t N>
Payload Bytes(const char (&s)[N]) {
  return Payload(s, s + N - 1);
}

ClientConfig Config() {
  ClientConfig c;
  c.user = "u";
  c.password = "pw";
  c.version = "SSH-2.0-quillmoth-test";
  c.host_key_callback = [](const std::string&, const std::string&, std::span<const uint8_t>) {
    return common::Error{};
  };
  return c;
}

// A client and a scripted server on one loop, bounded in time.
struct Harness {
  asio::io_context io;
  std::shared_ptr<testing::MemStream> client_end, server_end;
  std::unique_ptr<FakeServer> server;

  explicit Harness(FakeServer::Options o = {}) {
    std::tie(client_end, server_end) = testing::MemStreamPair(io.get_executor());
    server = std::make_unique<FakeServer>(server_end, std::move(o));
  }
  void Run(std::function<awaitable<void>()> client, std::function<awaitable<void>()> srv, int seconds = 30) {
    int done = 0;
    auto wrap = [&done](std::function<awaitable<void>()> f) -> awaitable<void> {
      co_await f();
      done++;
    };
    common::Spawn(io.get_executor(), wrap(std::move(client)));
    common::Spawn(io.get_executor(), wrap(std::move(srv)));
    io.run_for(std::chrono::seconds(seconds));
    EXPECT_EQ(done, 2) << "the exchange did not end in time";
  }
  awaitable<common::Result<std::shared_ptr<Connection>>> Connect(ClientConfig cfg = Config()) {
    return Connection::Connect(client_end, std::move(cfg), "fake", "mem");
  }
  // Handshake and authentication on the server side.
  awaitable<bool> Accept() {
    auto err = co_await server->Handshake();
    if (!err) err = co_await server->Authenticate();
    EXPECT_FALSE(err) << err.text();
    co_return !err;
  }
  // Reads until a DISCONNECT and returns its text ("" when the stream ended first).
  awaitable<std::string> ReadDisconnect() {
    for (;;) {
      auto [p, err] = co_await server->ReadPacket();
      if (err) co_return std::string();
      if (auto d = Disconnect::Decode(p)) co_return std::string(d->description);
    }
  }
};

TEST(Client, HandshakeAuthenticatesAndChecksTheHostKey) {
  Harness h;
  std::vector<uint8_t> seen;
  std::string seen_host;
  h.Run(
      [&]() -> awaitable<void> {
        auto cfg = Config();
        cfg.host_key_callback = [&](const std::string& host, const std::string&, std::span<const uint8_t> k) {
          seen.assign(k.begin(), k.end());
          seen_host = host;
          return common::Error{};
        };
        auto [conn, err] = co_await h.Connect(cfg);
        CO_ASSERT(!err);
        auto req = co_await conn->NextRequest();
        CO_ASSERT(req);
        EXPECT_EQ(req->type(), "hello");
        EXPECT_EQ(T(req->payload()), std::string("\0raw", 4));
        req->Reply(true, B("answer"));
        auto end = co_await conn->Wait();
        EXPECT_TRUE(end.ends_with_eof()) << end.text();
        EXPECT_TRUE(conn->Close());  // already ended
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        EXPECT_EQ(h.server->client_version(), "SSH-2.0-quillmoth-test");
        co_await h.server->Send(Marshal(GlobalRequestMsg{"hello", true, B(std::string("\0raw", 4))}));
        auto [p, err] = co_await h.server->ReadPacket();
        auto r = GlobalReplyMsg::Decode(p);
        CO_ASSERT(r);
        EXPECT_TRUE(r->ok);
        EXPECT_EQ(T(r->payload), "answer");
        h.server_end->Close();
      });
  EXPECT_EQ(seen, h.server->host_blob());
  EXPECT_EQ(seen_host, "fake");
}

TEST(Client, RefusalsEndTheHandshake) {
  struct Case {
    const char* name;
    std::string password;
    bool refuse_key;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"wrong password", "nope", false, "unable to authenticate"},
                                         {"host key refused", "pw", true, "key not trusted"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Run(
        [&]() -> awaitable<void> {
          auto cfg = Config();
          cfg.password = c.password;
          if (c.refuse_key)
            cfg.host_key_callback = [](const std::string&, const std::string&, std::span<const uint8_t>) {
              return common::Error::New("key not trusted");
            };
          auto [conn, err] = co_await h.Connect(cfg);
          EXPECT_EQ(conn, nullptr);
          EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
          EXPECT_TRUE(err.text().starts_with("ssh: handshake failed: ")) << err.text();
        },
        [&]() -> awaitable<void> {
          auto err = co_await h.server->Handshake();
          if (!err) err = co_await h.server->Authenticate();
          EXPECT_TRUE(err);
        });
  }
}

TEST(Client, StrictKexForbidsMessagesBeforeKexinit) {
  struct Case {
    bool strict, noise, want_ok;
  };
  for (const auto& c : std::vector<Case>{{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "strict " << c.strict << " noise " << c.noise);
    FakeServer::Options o;
    o.strict = c.strict;
    Harness h(o);
    h.Run(
        [&]() -> awaitable<void> {
          auto [conn, err] = co_await h.Connect();
          EXPECT_EQ(!err, c.want_ok) << err.text();
          if (conn) conn->Close();
        },
        [&]() -> awaitable<void> {
          std::vector<Payload> noise;
          if (c.noise) noise.push_back(Bytes("\x02\0\0\0\0"));
          auto err = co_await h.server->Handshake(noise);
          if (!err) err = co_await h.server->Authenticate();
          EXPECT_EQ(!err, c.want_ok) << err.text();
          h.server_end->Close();
        });
  }
}

// A wrong guessed kex packet is skipped; the interval starts re-keys on an idle link.
TEST(Client, GuessedKexPacketAndRekeyInterval) {
  FakeServer::Options o;
  o.wrong_guess = true;
  Harness h(o);
  h.Run(
      [&]() -> awaitable<void> {
        auto cfg = Config();
        cfg.rekey_interval = std::chrono::milliseconds(30);
        auto [conn, err] = co_await h.Connect(cfg);
        CO_ASSERT(!err);
        EXPECT_EQ(conn->Algorithms().kex, "curve25519-sha256");
        auto end = co_await conn->Wait();
        EXPECT_GE(conn->KexCount(), 3u);
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        // ReadPacket answers the client's exchanges; the client sends nothing else.
        common::Spawn(h.io.get_executor(), [](FakeServer* s) -> awaitable<void> {
          for (;;) {
            auto [p, err] = co_await s->ReadPacket();
            if (err) co_return;
          }
        }(h.server.get()));
        asio::steady_timer t(h.io, std::chrono::milliseconds(300));
        co_await t.async_wait(kUse);
        EXPECT_GE(h.server->kex_count(), 3);
        h.server_end->Close();
      });
}

// Our KEXINIT goes with a guessed kex packet while no exchange has shown that the
// server prefers another method; the server's answer settles whether the packet counts.
// Authentication and a first request ride behind the keys: no waits between them.
TEST(Client, KexGuessAndPipelinedRequestsSaveRoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::string> server_kex;
    std::optional<transport::KexGuessHistory> history;
    bool guess, dropped;
    int round_trips;  // versions and kex, then authentication with the first request
  };
  const std::vector<Case> cases = {
      {"right guess", {"curve25519-sha256"}, std::nullopt, true, false, 2},
      {"wrong guess recovered", {"ecdh-sha2-nistp256", "curve25519-sha256"}, std::nullopt, true, true, 3},
      {"history says wrong: no guess", {"ecdh-sha2-nistp256", "curve25519-sha256"},
       transport::KexGuessHistory{true, false}, false, false, 3},
      {"history says right", {"curve25519-sha256"}, transport::KexGuessHistory{true, true}, true, false, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer::Options o;
    o.kex = tc.server_kex;
    Harness h(o);
    auto history = std::make_shared<transport::KexGuessHistory>();
    if (tc.history) *history = *tc.history;
    HandshakeFigures figures;
    // (Brace lists stay out of the coroutines: g++ 12 miscompiles them there.)
    auto cfg = Config();
    cfg.guess_history = history;
    cfg.first_request = ClientConfig::Request{"config", Bytes("{}")};
    const Payload reply_ok = Marshal(GlobalReplyMsg{true, {}});
    h.Run(
        [&]() -> awaitable<void> {
          auto [conn, err] = co_await h.Connect(cfg);
          CO_ASSERT(!err);
          figures = conn->Figures();
          auto r = co_await conn->FirstReply();
          EXPECT_FALSE(r.err) << r.err.text();
          EXPECT_TRUE(r.ok);
          EXPECT_EQ(T(r.payload), "");
          // The reply came with the authentication's answer: no round trip of its own.
          EXPECT_EQ(conn->RoundTrips(), tc.round_trips);
          EXPECT_EQ(conn->Algorithms().kex, "curve25519-sha256");
          conn->Close();
        },
        [&]() -> awaitable<void> {
          CO_ASSERT(co_await h.Accept());
          auto [p, err] = co_await h.server->ReadPacket();
          auto req = GlobalRequestMsg::Decode(p);
          CO_ASSERT(req);
          EXPECT_EQ(req->name, "config");
          co_await h.server->Send(reply_ok);
          co_await h.server->ReadPacket();  // until the client closes
        });
    EXPECT_EQ(h.server->client_guessed(), tc.guess);
    EXPECT_EQ(h.server->dropped_guess(), tc.dropped);
    EXPECT_EQ(figures.guessed_kex, tc.guess);
    EXPECT_EQ(figures.guess_right, tc.guess && !tc.dropped);
    EXPECT_EQ(figures.round_trips, tc.round_trips);
    // The next connection to this server guesses only when this one would have been right.
    EXPECT_TRUE(history->known);
    EXPECT_EQ(history->right, tc.server_kex.front() == "curve25519-sha256");
  }
}

// Messages that break the protocol end the connection with a DISCONNECT that says why.
TEST(Client, ProtocolViolationsDisconnect) {
  struct Case {
    const char* name;
    // Sent after the server confirmed the client's channel (local id 0, remote 7).
    std::function<std::vector<Payload>()> send;
    const char* want;
  };
  std::vector<Case> cases = {
      {"data past max packet",
       [] { return std::vector<Payload>{Marshal(ChannelDataMsg{0, std::vector<uint8_t>(connection::kMaxPacket + 1)})}; },
       "exceed the maximum packet size"},
      {"data past window",
       [] {
         std::vector<Payload> v;
         for (int i = 0; i < 65; i++) v.push_back(Marshal(ChannelDataMsg{0, std::vector<uint8_t>(32768)}));
         return v;
       },
       "past its window"},
      {"window overflow",
       [] { return std::vector<Payload>{Marshal(ChannelWindowAdjustMsg{0, 0xffffffffu})}; },
       "invalid window update"},
      {"unknown channel", [] { return std::vector<Payload>{Marshal(ChannelSimpleMsg{msg::kChannelEOF, 42})}; },
       "unknown channel 42"},
      {"data after EOF",
       [] {
         return std::vector<Payload>{Marshal(ChannelSimpleMsg{msg::kChannelEOF, 0}),
                                     Marshal(ChannelDataMsg{0, std::vector<uint8_t>(3)})};
       },
       "data after EOF"},
      {"unexpected reply", [] { return std::vector<Payload>{Bytes("\x51")}; },
       "unexpected global request reply"},
      {"malformed open", [] { return std::vector<Payload>{Bytes("\x5a\0\0")}; },
       "malformed channel open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string end_text;
    h.Run(
        [&]() -> awaitable<void> {
          auto [conn, err] = co_await h.Connect();
          CO_ASSERT(!err);
          auto [ch, oerr] = co_await conn->OpenChannel("x", {});
          CO_ASSERT(!oerr);
          auto end = co_await conn->Wait();
          end_text = end.text();
          // The channel learns of the end too, after the data that arrived in time.
          std::vector<uint8_t> b(1 << 16);
          common::Error rerr;
          for (int i = 0; i < 100 && !rerr; i++) rerr = (co_await ch->Read(b)).err;
          EXPECT_TRUE(rerr);
        },
        [&]() -> awaitable<void> {
          CO_ASSERT(co_await h.Accept());
          auto [p, err] = co_await h.server->ReadPacket();
          auto open = ChannelOpenMsg::Decode(p);
          CO_ASSERT(open);
          EXPECT_EQ(open->window, 2u << 20);
          EXPECT_EQ(open->max_packet, connection::kMaxPacket);
          co_await h.server->Send(Marshal(ChannelOpenConfirmMsg{open->sender, 7, 10, 32768, {}}));
          co_await h.server->SendBatch(c.send());
          auto text = co_await h.ReadDisconnect();
          EXPECT_NE(text.find(c.want), std::string::npos) << text;
        });
    EXPECT_NE(end_text.find(c.want), std::string::npos) << end_text;
  }
}

// An error that quotes a near-limit packet of the server still ends the connection
// with a DISCONNECT of bounded size, not with an exception out of the reader.
TEST(Client, ErrorQuotingAHugeServerListDisconnectsCleanly) {
  Harness h;
  std::string end_text;
  h.Run(
      [&]() -> awaitable<void> {
        auto [conn, err] = co_await h.Connect();
        CO_ASSERT(!err);
        end_text = (co_await conn->Wait()).text();
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        KexInit rekey;
        rekey.kex = {std::string(262000, 'k')};  // the whole packet just fits the limit
        co_await h.server->Send(Marshal(rekey));
        // (The fake server stops reading at the client's answering KEXINIT.)
        auto text = co_await h.ReadDisconnect();
        EXPECT_LE(text.size(), 1024u);
      });
  EXPECT_NE(end_text.find("no common algorithm for key exchange"), std::string::npos) << end_text.substr(0, 80);
  EXPECT_LT(end_text.size(), 2048u);  // the server's list is cut for the logs too
  EXPECT_TRUE(end_text.ends_with("kkk...]")) << end_text.substr(end_text.size() - 20);
}

TEST(Client, DisconnectAndUnknownMessages) {
  Harness h;
  h.Run(
      [&]() -> awaitable<void> {
        auto [conn, err] = co_await h.Connect();
        CO_ASSERT(!err);
        auto end = co_await conn->Wait();
        // What the server wrote reaches logs and terminals with its controls escaped.
        EXPECT_NE(end.text().find("maintenance \\x1b[2J\\x1b]0;owned\\x07window \\xc2\\x9b1m \\xff\\\\ \xc3\xa9"),
                  std::string::npos)
            << end.text();
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        // IGNORE and DEBUG pass silently; an unknown number gets UNIMPLEMENTED with its
        // sequence number.
        const Payload ignore = Bytes("\x02\0\0\0\x01x");
        co_await h.server->Send(ignore);
        co_await h.server->Send(Marshal(GlobalRequestMsg{"nobody-answers", false, {}}));
        uint32_t seq = h.server->next_send_seq();
        const Payload unknown = Bytes("\xc8\x01\x02\x03");
        co_await h.server->Send(unknown);
        auto [p, err] = co_await h.server->ReadPacket();
        auto u = Unimplemented::Decode(p);
        CO_ASSERT(u);
        EXPECT_EQ(u->sequence, seq);
        co_await h.server->Send(Marshal(
            Disconnect{reason::kByApplication, "maintenance \x1b[2J\x1b]0;owned\x07window \xc2\x9b" "1m \xff\\ \xc3\xa9", ""}));
      });
}

TEST(Client, IncomingQueuesAreBoundedAndRepliesKeepOrder) {
  Harness h;
  h.Run(
      [&]() -> awaitable<void> {
        auto [conn, err] = co_await h.Connect();
        CO_ASSERT(!err);
        // Two requests answered in reverse order still reach the server in order.
        auto a = co_await conn->NextRequest();
        auto b = co_await conn->NextRequest();
        CO_ASSERT(a && b);
        b->Reply(true, B("second"));
        a->Reply(false, B("first"));
        // One channel dropped unanswered is rejected; the rest wait for the owner.
        auto nc = co_await conn->NextChannel();
        CO_ASSERT(nc);
        nc.reset();
        co_await conn->Wait();
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        std::vector<Payload> two;
        two.push_back(Marshal(GlobalRequestMsg{"a", true, {}}));
        two.push_back(Marshal(GlobalRequestMsg{"b", true, {}}));
        co_await h.server->SendBatch(two);
        auto [r1, e1] = co_await h.server->ReadPacket();
        auto [r2, e2] = co_await h.server->ReadPacket();
        EXPECT_EQ(T(GlobalReplyMsg::Decode(r1)->payload), "first");
        EXPECT_EQ(T(GlobalReplyMsg::Decode(r2)->payload), "second");
        std::vector<Payload> opens;
        const uint32_t flood = static_cast<uint32_t>(connection::kMaxQueuedChannels) + 44;
        for (uint32_t i = 0; i < flood; i++) opens.push_back(Marshal(ChannelOpenMsg{"flood", i, 1000, 1000, {}}));
        co_await h.server->SendBatch(opens);
        std::map<uint32_t, int> reasons;
        // The owner took one (and dropped it); the queue holds the limit; the rest are refused.
        for (int i = 0; i < 44 + 1; i++) {
          auto [p, err] = co_await h.server->ReadPacket();
          if (err) break;
          if (auto f = ChannelOpenFailureMsg::Decode(p)) reasons[f->reason]++;
        }
        EXPECT_EQ(reasons[reason::kResourceShortage], 44);
        EXPECT_EQ(reasons[reason::kAdministrativelyProhibited], 1);
        h.server_end->Close();
      });
}

// Re-keys started by both sides while data flows both ways through one channel.
// Keeps what is written to it, a turn of the loop after each write.
struct SlowSink final : common::ByteStream {
  std::vector<uint8_t> got;
  awaitable<common::IoResult> Read(std::span<uint8_t>) override { co_return common::IoResult{0, common::ErrEOF()}; }
  awaitable<common::IoResult> Write(std::span<const uint8_t> data) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    got.insert(got.end(), data.begin(), data.end());
    co_return common::IoResult{data.size(), {}};
  }
  common::Error Close() override { return {}; }
};

TEST(Client, RekeysInMidTransferKeepDataIntact) {
  constexpr size_t kTotal = 6 << 20;
  auto pattern = [](uint64_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      x = static_cast<uint8_t>(seed >> 56);
    }
    return v;
  };
  const auto up = pattern(1, kTotal), down = pattern(2, kTotal);
  Harness h;
  uint64_t client_kex = 0;
  h.Run(
      [&]() -> awaitable<void> {
        auto cfg = Config();
        cfg.rekey_bytes = 512 << 10;
        auto [conn, err] = co_await h.Connect(cfg);
        CO_ASSERT(!err);
        auto [ch, oerr] = co_await conn->OpenChannel("bulk", {});
        CO_ASSERT(!oerr);
        common::Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Channel> ch,
                                                            const std::vector<uint8_t>* up) -> awaitable<void> {
          for (size_t off = 0; off < up->size(); off += 100000) {
            size_t n = std::min<size_t>(100000, up->size() - off);
            auto [w, werr] = co_await ch->Write({up->data() + off, n});
            if (werr) co_return;
          }
          ch->CloseWrite();
        }(ch, &up));
        // Received straight from the channel's buffers into a writer that takes a turn
        // of the loop per piece, so packets keep arriving while it writes.
        SlowSink sink;
        for (;;) {
          auto t = co_await ch->WriteTo(sink);
          EXPECT_FALSE(t.write_err);
          if (t.read_err) {
            EXPECT_TRUE(t.read_err.is(common::ErrEOF())) << t.read_err.text();
            break;
          }
        }
        EXPECT_TRUE(sink.got == down) << "received " << sink.got.size() << " bytes";
        // The server ends the stream once it has checked what we sent.
        auto end = co_await conn->Wait();
        EXPECT_TRUE(end.ends_with_eof()) << end.text();
        client_kex = conn->KexCount();
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        auto [p, err] = co_await h.server->ReadPacket();
        auto open = ChannelOpenMsg::Decode(p);
        CO_ASSERT(open);
        const uint32_t peer = open->sender;
        co_await h.server->Send(Marshal(ChannelOpenConfirmMsg{peer, 1, 0xffffffffu, 32768, {}}));
        uint64_t window = open->window;
        size_t sent = 0, next_rekey = 1 << 20;
        std::vector<uint8_t> got;
        bool eof = false;
        while (!eof || sent < down.size()) {
          if (sent >= next_rekey) {
            next_rekey += 2 << 20;
            CO_ASSERT(!co_await h.server->Rekey());
          }
          if (sent < down.size() && window > 0) {
            size_t n = std::min<size_t>({32768, window, down.size() - sent});
            co_await h.server->Send(Marshal(ChannelDataMsg{peer, {down.data() + sent, n}}));
            sent += n;
            window -= n;
            if (sent == down.size()) co_await h.server->Send(Marshal(ChannelSimpleMsg{msg::kChannelEOF, peer}));
            continue;
          }
          auto [q, rerr] = co_await h.server->ReadPacket();
          if (rerr) ADD_FAILURE() << rerr.text();
          CO_ASSERT(!rerr);
          if (auto d = ChannelDataMsg::Decode(q)) {
            got.insert(got.end(), d->data.begin(), d->data.end());
          } else if (auto a = ChannelWindowAdjustMsg::Decode(q)) {
            window += a->bytes;
          } else if (q[0] == msg::kChannelEOF) {
            eof = true;
          }
        }
        EXPECT_TRUE(got == up) << "received " << got.size() << " bytes";
        co_await h.server->Send(Marshal(ChannelSimpleMsg{msg::kChannelClose, peer}));
        h.server_end->Close();
      },
      120);
  // The first exchange, three started by the server, and more started by the client.
  EXPECT_GT(client_kex, 1u + 3u);
  EXPECT_EQ(h.server->kex_count(), static_cast<int>(client_kex));
}

}  // namespace
}  // namespace quillmoth::ssh

namespace quillmoth::ssh {
namespace {

// The peer's window and packet size bound what we send; our window reopens as the
// owner reads; requests are refused, extended data dropped; CLOSE goes out once and
// the id is reused only after both closes.
TEST(Client, ChannelFlowControlAndClose) {
  Harness h;
  h.Run(
      [&]() -> awaitable<void> {
        auto [conn, err] = co_await h.Connect();
        CO_ASSERT(!err);
        auto [ch, oerr] = co_await conn->OpenChannel("flow", {});
        CO_ASSERT(!oerr);
        EXPECT_EQ(ch->id(), 0u);
        std::vector<uint8_t> out(250, 'a');
        auto [w, werr] = co_await ch->Write(out);
        EXPECT_EQ(w, 250u);
        EXPECT_FALSE(werr);
        std::vector<uint8_t> buf(64 << 10);
        size_t total = 0;
        common::Error rerr;
        while (!rerr) {
          auto r = co_await ch->Read(buf);
          total += r.value;
          rerr = r.err;
        }
        EXPECT_TRUE(rerr.is(common::ErrEOF())) << rerr.text();
        EXPECT_EQ(total, 1536u << 10);
        EXPECT_TRUE((co_await ch->Write(out)).err.is(common::ErrEOF()));
        EXPECT_FALSE(ch->Close());
        EXPECT_TRUE(ch->Close());
        auto [again, aerr] = co_await conn->OpenChannel("flow", {});
        CO_ASSERT(!aerr);
        EXPECT_EQ(again->id(), 0u);
        co_await conn->Wait();
      },
      [&]() -> awaitable<void> {
        CO_ASSERT(co_await h.Accept());
        auto [p, err] = co_await h.server->ReadPacket();
        auto open = ChannelOpenMsg::Decode(p);
        CO_ASSERT(open);
        const uint32_t peer = open->sender;
        co_await h.server->Send(Marshal(ChannelOpenConfirmMsg{peer, 9, 100, 40, {}}));
        size_t got = 0;
        while (got < 100) {
          auto [q, e] = co_await h.server->ReadPacket();
          auto d = ChannelDataMsg::Decode(q);
          CO_ASSERT(d);
          EXPECT_LE(d->data.size(), 40u);
          got += d->data.size();
        }
        EXPECT_EQ(got, 100u);
        // Nothing more until the window opens; a request and extended data first.
        co_await h.server->Send(Marshal(ChannelRequestMsg{peer, "exit-status", true, {}}));
        auto [f, fe] = co_await h.server->ReadPacket();
        auto fail = ChannelSimpleMsg::Decode(f);
        CO_ASSERT(fail);
        EXPECT_EQ(fail->type, msg::kChannelFailure);
        EXPECT_EQ(fail->recipient, 9u);
        co_await h.server->Send(Marshal(ChannelWindowAdjustMsg{peer, 150}));
        while (got < 250) {
          auto [q, e] = co_await h.server->ReadPacket();
          auto d = ChannelDataMsg::Decode(q);
          CO_ASSERT(d);
          got += d->data.size();
        }
        std::vector<uint8_t> chunk(32 << 10, 'z');
        uint32_t adjusted = 0;
        std::vector<Payload> batch;
        batch.push_back(Marshal(ChannelExtendedDataMsg{peer, 1, std::vector<uint8_t>(1000)}));
        for (int i = 0; i < 48; i++) batch.push_back(Marshal(ChannelDataMsg{peer, chunk}));
        co_await h.server->SendBatch(batch);
        // Half the window read (the dropped extended data included) is given back.
        while (adjusted < (1u << 20)) {
          auto [q, e] = co_await h.server->ReadPacket();
          CO_ASSERT(!e);
          auto a = ChannelWindowAdjustMsg::Decode(q);
          CO_ASSERT(a);
          adjusted += a->bytes;
        }
        batch.clear();
        batch.push_back(Marshal(ChannelSimpleMsg{msg::kChannelEOF, peer}));
        batch.push_back(Marshal(ChannelSimpleMsg{msg::kChannelClose, peer}));
        co_await h.server->SendBatch(batch);
        int closes = 0;
        for (;;) {
          auto [q, e] = co_await h.server->ReadPacket();
          CO_ASSERT(!e);
          if (auto c = ChannelSimpleMsg::Decode(q); c && c->type == msg::kChannelClose) closes++;
          if (auto o = ChannelOpenMsg::Decode(q)) {
            co_await h.server->Send(Marshal(ChannelOpenConfirmMsg{o->sender, 10, 100, 40, {}}));
            break;
          }
        }
        EXPECT_EQ(closes, 1);
        h.server_end->Close();
      });
}

}  // namespace
}  // namespace quillmoth::ssh
