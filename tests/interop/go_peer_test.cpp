// Interop with Go's x/crypto/ssh through the local stand-in service's raw SSH port:
// custom channel types with raw extra data both ways, raw global request payloads,
// requests from the server, and re-keys started by the server in mid-transfer.
#include <thread>

#include "interop/support.hpp"

namespace quillmoth::interop {
namespace {

// Runs one Go SSH server process for the whole suite and drives the client library against it over
// loopback. Suite setup leaves its outcome in static members: a skip reason when Go or the build
// is unavailable, otherwise the process and the address read from its state file. Per-test setup
// turns these into a skip or a failure before a body runs. The bodies are coroutines that dial
// their own connection, so tests share the server but no SSH session. Where the server calls back,
// a second coroutine answers while the first still awaits its request.
class GoPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Shell("command -v go >/dev/null 2>&1 && echo yes").find("yes") == std::string::npos) {
      skip_ = "go is not installed";
      return;
    }
    std::string bin_dir = std::string(QUILLMOTH_BINARY_DIR) + "/localservice-bin";
    int st = 0;
    // The redirection puts the build's error messages into `out`, so the skip reason shows why it
    // failed.
    std::string out = Shell("sh " QUILLMOTH_SOURCE_DIR "/tests/localservice/build.sh " + bin_dir + " 2>&1", &st);
    if (st != 0) {
      skip_ = "the local service does not build: " + out;
      return;
    }
    state_ = TempDir("qm-go-peer-");
    proc_ = new Process;
    // Port 0 lets the kernel choose, so the real address must be read back below. The re-key limit
    // is 4 << 20 = 4194304 bytes, which a 64 MiB transfer crosses repeatedly.
    proc_->Start({bin_dir + "/localservice", "-state", state_, "-ssh-addr", "127.0.0.1:0", "-rekey-bytes",
                  std::to_string(4 << 20)},
                 state_ + "/service.log");
    WaitWhileAlive(*proc_, [] {
      // Until the state file exists the stream reads as empty and polling goes on. In "ssh_addr":
      // "host:4022" the colon after the key leads to the opening quote, and addr_ becomes
      // host:4022.
      std::ifstream f(state_ + "/service.json");
      std::stringstream ss;
      ss << f.rdbuf();
      std::string j = ss.str();
      auto p = j.find("\"ssh_addr\"");
      if (p == std::string::npos) return false;
      auto a = j.find('"', j.find(':', p) + 1);
      addr_ = j.substr(a + 1, j.find('"', a + 1) - a - 1);
      return true;
    });
  }
  static void TearDownTestSuite() {
    // Deleting the process stops it before its state directory is removed. state_ is empty when
    // setup skipped early.
    delete proc_;
    proc_ = nullptr;
    if (!state_.empty()) std::filesystem::remove_all(state_);
  }
  void SetUp() override {
    // Setup creates proc_ on the path that leaves skip_ empty, so Log() has an object to ask.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(addr_.empty()) << "the local service did not start\n" << proc_->Log();
  }
  static ssh::ClientConfig Config() {
    ssh::ClientConfig c;
    c.user = "test";
    c.password = "test";
    c.version = "SSH-quillmoth-v3-client";
    return c;
  }

  static inline std::string skip_, state_, addr_;
  static inline Process* proc_ = nullptr;
};

TEST_F(GoPeer, FreeFormVersionAndCustomChannelsWithRawExtraData) {
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(addr_, Config());
    // gtest's ASSERT_ macros expand to a plain return, which a coroutine does not allow; CO_ASSERT
    // uses co_return.
    CO_ASSERT(!err);
    EXPECT_TRUE(conn->ServerVersion().starts_with("SSH-2.0-"));
    // Extra data with a zero byte and high bytes travels untouched.
    const std::string extra("\x00\x01raw \xff extra", 14);
    // `extra` needs its explicit length because its first byte is zero. The 14 bytes are 13 from
    // the literal plus its terminating NUL.
    auto [ch, oerr] = co_await conn->OpenChannel("extra-echo", AsBytes(extra));
    CO_ASSERT(!oerr);
    std::string got(extra.size(), '\0');
    CO_ASSERT(!co_await ReadFull(*ch, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, extra);
    co_await ch->Write(AsBytes("after"));
    // Half-closing tells the echo side that input is over. Without it ReadAll would wait for an
    // EOF until the loop's time limit.
    EXPECT_FALSE(ch->CloseWrite());
    auto [rest, rerr] = co_await ReadAll(*ch);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(rest, "after");
    EXPECT_FALSE(ch->Close());

    auto [bad, berr] = co_await conn->OpenChannel("no-such-type", {});
    EXPECT_EQ(bad, nullptr);
    EXPECT_NE(berr.text().find("unknown channel type"), std::string::npos) << berr.text();
    EXPECT_FALSE(conn->Close());
  });
}

TEST_F(GoPeer, GlobalRequestsWithRawPayloads) {
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(addr_, Config());
    CO_ASSERT(!err);
    // A refusal is an answer, not a transport error: err stays empty, ok is false, and the
    // refusal's raw payload still reaches the caller.
    auto r = co_await conn->SendRequest("refuse-me", true, {});
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(AsText(r.payload), "refused: raw text");
    auto pong = co_await conn->SendRequest("ping", true, {});
    EXPECT_TRUE(pong.ok);
    EXPECT_EQ(AsText(pong.payload), "pong");
    EXPECT_FALSE(conn->Close());
  });
}

TEST_F(GoPeer, ServerPingAnsweredByTheOwner) {
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(addr_, Config());
    CO_ASSERT(!err);
    std::string seen;
    // The owner must answer while SendRequest below is suspended, hence a second coroutine. The
    // lambda captures nothing and takes parameters, which are kept in the coroutine frame;
    // captures would die with the temporary lambda.
    common::Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<ssh::Connection> c,
                                                         std::string* seen) -> awaitable<void> {
      while (auto req = co_await c->NextRequest()) {
        *seen = req->type();
        if (req->type() == "ping") req->Reply(true, AsBytes("pong"));
      }
    }(conn, &seen));
    auto r = co_await conn->SendRequest("ping-me", true, {});
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(AsText(r.payload), "pong");
    EXPECT_EQ(seen, "ping");
    EXPECT_FALSE(conn->Close());
  });
}

TEST_F(GoPeer, ServerOpensChannelsOfAnyType) {
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(addr_, Config());
    CO_ASSERT(!err);
    // The first NUL ends the channel type and the second already belongs to the extra data: 11 + 1
    // + 6 = 18 bytes.
    std::string req("custom-kind\0\x00\x02tail", 18);
    auto ex = co_await asio::this_coro::executor;
    common::Spawn(ex, [](std::shared_ptr<ssh::Connection> c) -> awaitable<void> {
      auto nc = co_await c->NextChannel();
      if (!nc) co_return;
      EXPECT_EQ(nc->type(), "custom-kind");
      EXPECT_EQ(AsText(nc->extra_data()), std::string("\x00\x02tail", 6));
      auto [ch, aerr] = nc->Accept();
      if (aerr) co_return;
      co_await ch->Write(AsBytes("hello back"));
      uint8_t buf[10];
      EXPECT_FALSE(co_await ReadFull(*ch, buf));  // the server's side echoes
      EXPECT_EQ(AsText(buf), "hello back");
      ch->Close();
      // A second open is rejected with a reason and a description.
      auto nc2 = co_await c->NextChannel();
      // The reason travels as its number, so the server reports this as "rejected 2: not today".
      if (nc2) nc2->Reject(ssh::reason::kConnectFailed, "not today");
    }(conn));
    auto r = co_await conn->SendRequest("open-back", true, AsBytes(req));
    EXPECT_TRUE(r.ok) << AsText(r.payload);
    EXPECT_EQ(AsText(r.payload), "accepted");
    auto r2 = co_await conn->SendRequest("open-back", true, AsBytes(std::string("other\0x", 7)));
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(AsText(r2.payload), "rejected 2: not today");
    EXPECT_FALSE(conn->Close());
  });
}

TEST_F(GoPeer, ServerRekeysInMidTransferBothWays) {
  const uint64_t total = TransferBytes(64 << 20);
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(addr_, Config());
    CO_ASSERT(!err);
    // Towards the server: its sink answers with the SHA-256 of what arrived.
    auto [sink, serr] = co_await conn->OpenChannel("sink", {});
    CO_ASSERT(!serr);
    Sha256 sent;
    uint64_t seed = 7;
    std::vector<uint8_t> buf(100000);
    for (uint64_t done = 0; done < total;) {
      size_t n = std::min<uint64_t>(buf.size(), total - done);
      // The seed is updated in place, so the pattern continues across chunks instead of repeating.
      // The digest takes all n bytes, so it matches only if a successful Write accepts the whole
      // chunk.
      FillPattern({buf.data(), n}, seed);
      sent.Update({buf.data(), n});
      auto [w, werr] = co_await sink->Write({buf.data(), n});
      CO_ASSERT(!werr);
      done += w;
    }
    EXPECT_FALSE(sink->CloseWrite());
    auto [hash, herr] = co_await ReadAll(*sink);
    EXPECT_FALSE(herr);
    EXPECT_EQ(hash, sent.Hex());
    sink->Close();

    // From the server: byte i is i mod 251.
    auto [src, rerr] = co_await conn->OpenChannel("source", AsBytes(std::to_string(total)));
    CO_ASSERT(!rerr);
    uint64_t off = 0;
    bool match = true;
    for (;;) {
      auto [n, e] = co_await src->Read(buf);
      // Bytes are checked before the error, so data returned together with EOF still counts. Since
      // 251 divides no power of two, a lost block shows up: dropping 32768 bytes shifts the
      // pattern by 138.
      for (size_t i = 0; i < n; i++, off++) match = match && buf[i] == off % 251;
      if (e) {
        EXPECT_TRUE(e.is(common::ErrEOF())) << e.text();
        break;
      }
    }
    // An early EOF would leave `match` true, so the length needs its own check.
    EXPECT_EQ(off, total);
    EXPECT_TRUE(match);
    EXPECT_GE(conn->KexCount(), 3u) << "the server should have re-keyed";
    EXPECT_FALSE(conn->Close());
  }, std::chrono::seconds(300));
}

TEST_F(GoPeer, KexGuessAndPipelinedAuthentication) {
  // The service prefers curve25519-sha256 and has an Ed25519 host key, as we do.
  RunLoop([&]() -> awaitable<void> {
    // Moving either named algorithm to the front of our list makes our first choice differ from
    // the server's, which spoils the guess and costs a third round trip.
    co_await CheckGuessCases(addr_, Config(), GuessCases("ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", Config()),
                             "ping");
  });
}

TEST_F(GoPeer, WrongPasswordIsRefused) {
  RunLoop([&]() -> awaitable<void> {
    auto cfg = Config();
    cfg.password = "wrong";
    auto [conn, err] = co_await Dial(addr_, cfg);
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(err.text().find("unable to authenticate"), std::string::npos) << err.text();
  });
}

}  // namespace
}  // namespace quillmoth::interop
