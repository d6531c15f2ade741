// Interop with OpenSSH's sshd, started here with its own configuration and host keys
// on a free loopback port: every kex, cipher, MAC and host-key algorithm both sides
// support, password authentication, remote and local forwarding, and a long transfer
// through one channel while sshd forces re-keys.
#include <algorithm>
#include <thread>

#include <boost/asio/write.hpp>

#include "common/tasks.hpp"
#include "interop/support.hpp"
#include "ssh/crypto/host_key.hpp"
#include "ssh/crypto/kex.hpp"
#include "ssh/crypto/packet_codec.hpp"
#include "ssh/wire/reader.hpp"
#include "ssh/wire/writer.hpp"

namespace quillmoth::interop {
namespace {

// Runs a real sshd under a temporary configuration and checks the client library against it. Suite
// setup prepares the account, intersects both sides' algorithm lists, generates host keys, writes
// the configuration and waits for the port; the order matters because the configuration contains
// the results of the earlier steps. The tests share that daemon through static members but dial
// their own connections. Forwarding tests send data through sshd to an echo server on the test's
// own loop and compare what returns. That echo server has to be closed at the end, or its pending
// accept keeps the loop running.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUser = "qmtest";
constexpr const char* kPassword = "qm-interop-pw-7";

// Errors are discarded, so a failed query gives an empty list, which Both() takes as "no
// restriction".
std::vector<std::string> SshQuery(const std::string& what) {
  std::vector<std::string> v;
  std::stringstream ss(Shell("ssh -Q " + what + " 2>/dev/null"));
  for (std::string line; std::getline(ss, line);)
    if (!line.empty()) v.push_back(line);
  return v;
}

// Keeps the order of `ours`, which the guess test relies on: ours {a, b, c} and theirs {c, a} give
// {a, c}. An empty `theirs` lets everything through.
std::vector<std::string> Both(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  std::vector<std::string> v;
  for (const auto& a : ours)
    if (theirs.empty() || std::find(theirs.begin(), theirs.end(), a) != theirs.end()) v.push_back(a);
  return v;
}

// Builds the comma-separated form sshd_config expects: {a, b} becomes "a,b", with no leading
// comma.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Static members carry the daemon and the negotiable algorithms from suite setup to the tests.
// SetUp() skips when skip_ is set and otherwise fails with sshd's log unless started_ is true.
class Sshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kSshd, X_OK) != 0) {
      skip_ = "sshd is not installed at /usr/sbin/sshd";
      return;
    }
    if (geteuid() != 0) {
      skip_ = "sshd interop needs root (a test user and sshd's privilege separation)";
      return;
    }
    // Test processes may run side by side: the account files are locked, so retry.
    for (int i = 0; i < 50; i++) {
      int st = 0;
      // The status is that of chpasswd, the last command in the line. It also covers a failed
      // useradd, since a password cannot be set for an unknown user. Fifty tries with 100 ms
      // pauses wait about five seconds for the lock.
      Shell(std::string("id ") + kUser + " >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin " + kUser +
                " 2>/dev/null; echo '" + kUser + ":" + kPassword + "' | chpasswd 2>/dev/null",
            &st);
      if (st == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // sshd builds that use this privilege separation directory refuse to start without it.
    std::filesystem::create_directories("/run/sshd");
    dir_ = TempDir("qm-sshd-");
    kex_ = Both(ssh::crypto::SupportedKex(), SshQuery("kex"));
    ciphers_ = Both(ssh::crypto::SupportedCiphers(), SshQuery("cipher"));
    macs_ = Both(ssh::crypto::SupportedMACs(), SshQuery("mac"));
    host_keys_ = Both(ssh::crypto::SupportedHostKeyAlgorithms(), SshQuery("key-sig"));
    std::string keys;
    for (auto [type, bits] : std::vector<std::pair<std::string, int>>{
             {"ed25519", 0}, {"ecdsa", 256}, {"ecdsa", 384}, {"ecdsa", 521}, {"rsa", 2048}}) {
      // The size is part of the name so that the three ECDSA keys do not collide: host_ecdsa256,
      // host_ecdsa384, host_ecdsa521. Zero bits means a type without a size option, giving
      // host_ed25519.
      std::string path = dir_ + "/host_" + type + (bits ? std::to_string(bits) : "");
      Shell("ssh-keygen -q -t " + type + (bits ? " -b " + std::to_string(bits) : "") + " -N '' -f " + path +
            " >/dev/null 2>&1");
      keys += "HostKey " + path + "\n";
    }
    // sshd binds the port itself, so a number reserved through a lock file is used instead of one
    // from the ephemeral range.
    port_ = FreePort();
    std::ofstream cfg(dir_ + "/sshd_config");
    // Password is the one login method left on, so a wrong password ends in a plain refusal.
    // RekeyLimit 16M provides the re-keys of the long transfer. The explicit lists enable
    // algorithms that sshd's defaults may leave out, and put them in our order of preference.
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
        << keys << "PidFile " << dir_ << "/sshd.pid\n"
        << "UsePAM no\nStrictModes no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication no\nAllowTcpForwarding yes\nGatewayPorts no\nPermitRootLogin no\n"
        << "AuthorizedKeysFile none\nMaxStartups 200\nMaxSessions 100\nLogLevel ERROR\nRekeyLimit 16M\n"
        << "KexAlgorithms " << Join(kex_) << "\nCiphers " << Join(ciphers_) << "\nMACs " << Join(macs_)
        << "\nHostKeyAlgorithms " << Join(host_keys_) << "\nPubkeyAcceptedAlgorithms " << Join(host_keys_)
        << "\n";
    // Flushes the configuration to disk before sshd reads it.
    cfg.close();
    proc_ = new Process;
    // -D keeps sshd in the foreground, so the PID held by Process is the daemon's own; -e sends
    // its log to stderr, which Process writes to the file. sshd insists on being started by an
    // absolute path.
    proc_->Start({kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"}, dir_ + "/sshd.log");
    // An answering port could belong to another program while our sshd failed to bind, so the
    // process must also be alive.
    started_ = WaitWhileAlive(*proc_, [] { return PortAnswers(port_); }) && proc_->Alive();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(started_) << "sshd did not start on port " << port_ << "\n" << proc_->Log();
  }
  static std::string Addr() { return "127.0.0.1:" + std::to_string(port_); }
  // Sets no host key callback; Dial() then installs one that accepts any key.
  static ssh::ClientConfig Config() {
    ssh::ClientConfig c;
    c.user = kUser;
    c.password = kPassword;
    return c;
  }

  static inline std::string skip_, dir_;
  static inline int port_ = 0;
  static inline bool started_ = false;
  static inline Process* proc_ = nullptr;
  static inline std::vector<std::string> kex_, ciphers_, macs_, host_keys_;
};

TEST_F(Sshd, EveryAlgorithmCombinationCompletesAHandshake) {
  struct Case {
    std::string kex, host_key, cipher, mac;
  };
  std::vector<Case> cases;
  // Crosses kex, host key and cipher in full, but varies the MAC with the first kex and host key
  // to limit the count. With 3 kex, 4 host keys and 5 ciphers, 2 of them non-AEAD, and 3 MACs,
  // that is 60 + 6 = 66 handshakes.
  for (const auto& k : kex_)
    for (const auto& h : host_keys_)
      for (const auto& c : ciphers_) cases.push_back({k, h, c, ""});
  // MACs matter only with non-AEAD ciphers.
  for (const auto& c : ciphers_)
    if (!ssh::crypto::IsAEAD(c))
      for (const auto& m : macs_) cases.push_back({kex_.front(), host_keys_.front(), c, m});
  // With no common algorithms the loop below would pass without testing anything.
  ASSERT_FALSE(cases.empty());
  RunLoop([&]() -> awaitable<void> {
    for (const auto& tc : cases) {
      auto cfg = Config();
      cfg.kex = {tc.kex};
      cfg.host_key_algorithms = {tc.host_key};
      cfg.ciphers = {tc.cipher};
      // An empty MAC leaves the library's default list in place.
      if (!tc.mac.empty()) cfg.macs = {tc.mac};
      std::vector<uint8_t> blob;
      // Records the key so the test can tell that the callback ran during the handshake.
      cfg.host_key_callback = [&blob](const std::string&, const std::string&, std::span<const uint8_t> k) {
        blob.assign(k.begin(), k.end());
        return common::Error{};
      };
      auto [conn, err] = co_await Dial(Addr(), cfg);
      std::string what = tc.kex + " " + tc.host_key + " " + tc.cipher + " " + tc.mac;
      // Records the failure and goes on, so one bad combination does not hide the results of the
      // rest.
      if (err) {
        ADD_FAILURE() << what << ": " << err.text();
        continue;
      }
      EXPECT_EQ(conn->Algorithms().kex, tc.kex) << what;
      EXPECT_EQ(conn->Algorithms().host_key, tc.host_key) << what;
      EXPECT_EQ(conn->Algorithms().cipher_s2c, tc.cipher) << what;
      EXPECT_FALSE(blob.empty());
      // A request round trip proves both directions under the new keys.
      auto r = co_await conn->SendRequest("no-such-request@quillmoth", true, {});
      EXPECT_FALSE(r.err) << what;
      EXPECT_FALSE(r.ok) << what;
      EXPECT_FALSE(conn->Close());
    }
  }, std::chrono::seconds(600));
}

TEST_F(Sshd, KexGuessAndPipelinedAuthentication) {
  // sshd's lists follow ours (the configuration above): its first choices are ours.
  auto base = Config();
  base.kex = kex_;
  base.host_key_algorithms = host_keys_;
  // The last entry must differ from the first, or moving it to the front would change nothing and
  // the "wrong" guesses would be right.
  ASSERT_GE(kex_.size(), 2u);
  ASSERT_GE(host_keys_.size(), 2u);
  RunLoop([&]() -> awaitable<void> {
    co_await CheckGuessCases(Addr(), base, GuessCases(kex_.back(), host_keys_.back(), base),
                             "no-such-request@quillmoth");
  });
}

TEST_F(Sshd, PasswordAndHostKeyRefusals) {
  RunLoop([&]() -> awaitable<void> {
    auto good = co_await Dial(Addr(), Config());
    EXPECT_FALSE(good.err) << good.err.text();
    EXPECT_TRUE(good.value && good.value->ServerVersion().starts_with("SSH-2.0-OpenSSH"));
    if (good.value) good.value->Close();

    auto cfg = Config();
    cfg.password = "not-the-password";
    auto bad = co_await Dial(Addr(), cfg);
    EXPECT_EQ(bad.value, nullptr);
    EXPECT_NE(bad.err.text().find("unable to authenticate"), std::string::npos) << bad.err.text();

    auto refuse = Config();
    // The password is correct here, so the failure can come only from the callback, and its text
    // must reach the caller of Dial().
    refuse.host_key_callback = [](const std::string&, const std::string&, std::span<const uint8_t>) {
      return common::Error::New("host key not trusted");
    };
    auto hk = co_await Dial(Addr(), refuse);
    EXPECT_EQ(hk.value, nullptr);
    EXPECT_NE(hk.err.text().find("host key not trusted"), std::string::npos) << hk.err.text();
  });
}

TEST_F(Sshd, RemoteForwardDeliversForwardedTcpipChannels) {
  RunLoop([&]() -> awaitable<void> {
    auto [conn, err] = co_await Dial(Addr(), Config());
    CO_ASSERT(!err);
    ssh::wire::Writer req;
    // Port 0 asks sshd to choose a port; the reply carries a port number only in that case.
    req.string("127.0.0.1").uint32(0);
    auto r = co_await conn->SendRequest("tcpip-forward", true, req.bytes());
    CO_ASSERT(r.ok);
    // The raw reply: one uint32, the port sshd bound.
    CO_ASSERT(r.payload.size() == 4);
    ssh::wire::Reader rr(r.payload);
    uint32_t port = rr.uint32();
    EXPECT_GT(port, 0u);

    auto ex = co_await asio::this_coro::executor;
    // Connecting to the forwarded port is what makes sshd open the channel awaited next.
    auto [tcp, derr] = co_await net::DialTCP(common::Context::Background(), "127.0.0.1:" + std::to_string(port));
    CO_ASSERT(!derr);
    auto nc = co_await conn->NextChannel();
    CO_ASSERT(nc != nullptr);
    EXPECT_EQ(nc->type(), "forwarded-tcpip");
    ssh::wire::Reader x(nc->extra_data());
    std::string bound = x.text();
    uint32_t bound_port = x.uint32();
    std::string origin = x.text();
    uint32_t origin_port = x.uint32();
    EXPECT_TRUE(x.expect_end());
    EXPECT_EQ(bound, "127.0.0.1");
    EXPECT_EQ(bound_port, port);
    EXPECT_EQ(origin, "127.0.0.1");
    // The originator port equals our socket's local port, which ties this channel to the
    // connection made above.
    EXPECT_EQ("127.0.0.1:" + std::to_string(origin_port), tcp->LocalAddr());
    auto [ch, aerr] = nc->Accept();
    CO_ASSERT(!aerr);
    co_await tcp->Write(AsBytes("from the public side"));
    uint8_t buf[20];
    EXPECT_FALSE(co_await ReadFull(*ch, buf));
    EXPECT_EQ(AsText(buf), "from the public side");
    co_await ch->Write(AsBytes("answer"));
    // Ends the stream towards the TCP side, so that ReadAll(*tcp) sees EOF after "answer".
    EXPECT_FALSE(ch->CloseWrite());
    auto [back, berr] = co_await ReadAll(*tcp);
    EXPECT_EQ(back, "answer");
    ch->Close();
    tcp->Close();
    (void)ex;
    EXPECT_FALSE(conn->Close());
  });
}

// A loopback echo server on the test's loop; returns its port.
int StartEcho(const Executor& ex, std::shared_ptr<net::Tcp::acceptor>& keep) {
  // The acceptor is shared with the caller, whose close() makes the pending accept fail and so
  // ends the accept coroutine.
  keep = std::make_shared<net::Tcp::acceptor>(ex, net::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  common::Spawn(ex, [](std::shared_ptr<net::Tcp::acceptor> a) -> awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(kUse);
      if (ec) co_return;
      common::Spawn(a->get_executor(), [](net::Tcp::socket s) -> awaitable<void> {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
          auto [ec1, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
          if (ec1) break;
          // Writes all n bytes before reading again, which keeps the order and slows the sender
          // when the reader falls behind.
          auto [ec2, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
          if (ec2) break;
        }
        ErrorCode ig;
        // Passes the end of input on as a half-close, so the far reader gets its EOF. An error
        // here just means that the peer has already gone.
        s.shutdown(net::Tcp::socket::shutdown_send, ig);
      }(std::move(sock)));
    }
  }(keep));
  return keep->local_endpoint().port();
}

std::vector<uint8_t> DirectTcpip(int port) {
  ssh::wire::Writer w;
  // Field order of a direct-tcpip open: host and port to connect to, then the originator's address
  // and port.
  w.string("127.0.0.1").uint32(static_cast<uint32_t>(port)).string("127.0.0.1").uint32(40000);
  return w.take();
}

TEST_F(Sshd, DirectTcpipReachesALocalEchoServer) {
  RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<net::Tcp::acceptor> acc;
    int port = StartEcho(ex, acc);
    auto [conn, err] = co_await Dial(Addr(), Config());
    CO_ASSERT(!err);
    auto [ch, oerr] = co_await conn->OpenChannel("direct-tcpip", DirectTcpip(port));
    CO_ASSERT(!oerr);
    co_await ch->Write(AsBytes("echo me"));
    // The EOF goes through sshd to the echo server, which shuts down its sending side, and that
    // ends ReadAll.
    EXPECT_FALSE(ch->CloseWrite());
    auto [got, rerr] = co_await ReadAll(*ch);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(got, "echo me");
    ch->Close();
    // A port nobody listens on is a rejection with sshd's reason.
    auto [none, nerr] = co_await conn->OpenChannel("direct-tcpip", DirectTcpip(FreePort()));
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(nerr.text().find("ssh: rejected: connect failed"), std::string::npos) << nerr.text();
    acc->close();
    EXPECT_FALSE(conn->Close());
  });
}

// Sends `total` pattern bytes through an echoing channel while reading them back;
// true when every byte came back in order.
awaitable<bool> EchoPattern(std::shared_ptr<ssh::Channel> ch, uint64_t total) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<Sha256>();
  // Writing must run beside reading. The windows are finite, so sending everything first would
  // stall once the unread echo filled the way back. The digest is shared because both coroutines
  // use it.
  common::Spawn(ex, [](std::shared_ptr<ssh::Channel> ch, uint64_t total,
                       std::shared_ptr<Sha256> sent) -> awaitable<void> {
    std::vector<uint8_t> buf(128 * 1024);
    uint64_t seed = 99;
    for (uint64_t done = 0; done < total;) {
      size_t n = std::min<uint64_t>(buf.size(), total - done);
      FillPattern({buf.data(), n}, seed);
      sent->Update({buf.data(), n});
      auto [w, werr] = co_await ch->Write({buf.data(), n});
      if (werr) co_return;
      done += w;
    }
    ch->CloseWrite();
  }(ch, total, sent));
  Sha256 got;
  uint64_t received = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [n, rerr] = co_await ch->Read(buf);
    // Data is counted before the error is looked at, so bytes that arrive with EOF are included.
    got.Update({buf.data(), n});
    received += n;
    if (rerr) {
      EXPECT_TRUE(rerr.is(common::ErrEOF())) << rerr.text();
      break;
    }
  }
  EXPECT_EQ(received, total);
  // The length is compared first, so the sender's digest is finalised only after all its bytes
  // have come back and no further Update can follow.
  co_return received == total && got.Hex() == sent->Hex();
}

TEST_F(Sshd, LongTransferThroughOneChannelWithForcedRekeys) {
  // 1 GiB by default, which is 64 times the 16 MiB re-key limit in each direction.
  const uint64_t total = TransferBytes(uint64_t{1} << 30);
  RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<net::Tcp::acceptor> acc;
    int port = StartEcho(ex, acc);
    auto [conn, err] = co_await Dial(Addr(), Config());
    CO_ASSERT(!err);
    auto [ch, oerr] = co_await conn->OpenChannel("direct-tcpip", DirectTcpip(port));
    CO_ASSERT(!oerr);
    EXPECT_TRUE(co_await EchoPattern(ch, total));
    // A size lowered through the environment may be too small to reach three key exchanges.
    if (total >= (64u << 20)) {
      EXPECT_GE(conn->KexCount(), 3u);
    }
    ch->Close();
    acc->close();
    EXPECT_FALSE(conn->Close());
  }, std::chrono::seconds(600));
}

// On a long path the channel's receive window grows past its initial 2 MiB: sshd takes
// the larger window adjusts and fills them.
TEST_F(Sshd, WindowGrowsOnALongPath) {
  Process relay;
  const std::string dir = TempDir("qm-relay-");
  // A 60 ms round trip makes the relay hold data for 60 * 500 = 30000 us each way. A 2 MiB window
  // would then cap the rate near 33 MiB/s, which gives the window a reason to grow.
  const int relay_port = StartPathRelay(relay, port_, 60, dir);
  ASSERT_NE(relay_port, 0) << relay.Log();
  RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<net::Tcp::acceptor> acc;
    int port = StartEcho(ex, acc);
    auto [conn, err] = co_await Dial("127.0.0.1:" + std::to_string(relay_port), Config());
    CO_ASSERT(!err);
    auto [ch, oerr] = co_await conn->OpenChannel("direct-tcpip", DirectTcpip(port));
    CO_ASSERT(!oerr);
    // 48 MiB is 24 times the initial window, enough round trips for it to grow.
    EXPECT_TRUE(co_await EchoPattern(ch, TransferBytes(uint64_t{48} << 20)));
    EXPECT_GT(ch->window_size(), ssh::connection::kWindowSize);
    ch->Close();
    acc->close();
    EXPECT_FALSE(conn->Close());
  }, std::chrono::seconds(300));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmoth::interop
