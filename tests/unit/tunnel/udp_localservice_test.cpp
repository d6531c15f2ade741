// UDP through the Go local service, whose records come from Go's encoding/gob: our
// listener's stream is decoded by Go's exit and Go's answers (both type shapes) by us;
// the service's reverse UDP channels are served by our exit. Datagrams go to an echo
// target in this process, which notes who sent what.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "common/logger.hpp"
#include "settings/env.hpp"
#include "interop/support.hpp"
#include "tunnel/udp_exit.hpp"
#include "tunnel/udp_listener.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Context;
using common::Error;
using interop::AsBytes;

std::string JsonText(const std::string& j, const std::string& key) {
  auto p = j.find("\"" + key + "\"");
  if (p == std::string::npos) return {};
  auto a = j.find('"', j.find(':', p) + 1);
  return j.substr(a + 1, j.find('"', a + 1) - a - 1);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Port 0 makes the system pick a free port at bind time; port() of the owner then tells which one.
Udp::endpoint Loopback(uint16_t port) { return Udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// A UDP echo server that remembers the source and size of every datagram.
class EchoTarget {
 public:
  // The lambda captures nothing and takes the socket and the list as arguments, so both are kept
  // alive by the coroutine's own frame. It can therefore still finish after the EchoTarget is
  // gone. seen_ is already set here, since its default initialiser runs before the constructor
  // body.
  explicit EchoTarget(const Executor& ex) : sock_(std::make_shared<Udp::socket>(ex, Loopback(0))) {
    sock_->non_blocking(true);
    common::Spawn(ex, [](std::shared_ptr<Udp::socket> s, std::shared_ptr<std::vector<Seen>> seen) -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        Udp::endpoint from;
        // There is no deadline, so a quiet target simply waits; the loop is left on an error, such
        // as the one that closing the socket in the destructor causes.
        auto r = co_await RecvDatagram(*s, buf, &from, std::chrono::steady_clock::time_point::max());
        if (r.err) co_return;
        // Noted before the answer goes out: once a sender holds its answer, the entry is in
        // seen(), and the tests can check it without waiting.
        seen->push_back(Seen{from.port(), r.value});
        co_await SendDatagram(*s, std::span<const uint8_t>(buf.data(), r.value), &from);
      }
    }(sock_, seen_));
  }
  // The overload with an error code is used because a destructor must not throw. The socket object
  // itself lives on until the echo coroutine has dropped its reference.
  ~EchoTarget() {
    ErrorCode ignored;
    sock_->close(ignored);
  }
  uint16_t port() const { return sock_->local_endpoint().port(); }
  struct Seen {
    uint16_t port;
    size_t n;
  };
  // The reference keeps showing datagrams that arrive later. A reference to a single element must
  // not be held across a co_await, though, because the echo coroutine may then append and move the
  // elements.
  const std::vector<Seen>& seen() const { return *seen_; }

 private:
  std::shared_ptr<Udp::socket> sock_;
  std::shared_ptr<std::vector<Seen>> seen_ = std::make_shared<std::vector<Seen>>();
};

// A local sender with its own socket.
class Sender {
 public:
  explicit Sender(const Executor& ex) : sock_(ex, Loopback(0)) { sock_.non_blocking(true); }
  // `data` is only a view, so the caller's bytes must stay alive until the awaited send is done. A
  // failed send marks the test as failed but does not end it.
  awaitable<void> Send(std::span<const uint8_t> data, Udp::endpoint to) {
    Error err = co_await SendDatagram(sock_, data, &to);
    EXPECT_FALSE(err) << err.text();
  }
  // The next datagram, or nothing within `wait`.
  awaitable<std::optional<std::string>> Recv(std::chrono::milliseconds wait) {
    // 65536 bytes hold a UDP datagram of the largest size, so a shortened answer was cut on its
    // way here and not by this buffer.
    std::vector<uint8_t> buf(65536);
    auto r = co_await RecvDatagram(sock_, buf, nullptr, std::chrono::steady_clock::now() + wait);
    // Every error reads as "no datagram", not just the end of the wait, so callers see one kind of
    // failure.
    if (r.err) co_return std::nullopt;
    co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.value));
  }
  // Sends until an answer comes (datagrams sent while a channel opens may be lost).
  awaitable<std::optional<std::string>> Exchange(const std::string& data, Udp::endpoint to, int tries = 5) {
    // With the defaults this gives up after about 5 x 2 s = 10 s. Each try sends another copy, so
    // when an answer is merely late the target may note the same data twice; tests that count
    // entries in seen() depend on the first try being answered.
    for (int i = 0; i < tries; i++) {
      co_await Send(AsBytes(data), to);
      if (auto got = co_await Recv(std::chrono::milliseconds(2000))) co_return got;
    }
    co_return std::nullopt;
  }
  uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  Udp::socket sock_;
};

class UDPLocalService : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its tests share one service process and whatever state that
  // keeps. The strings are static and would carry over if the suite ran again in the same process,
  // hence the clearing. Problems of the environment are put in skip_, which SetUp turns into a
  // skip of each test.
  static void SetUpTestSuite() {
    skip_.clear();
    ssh_addr_.clear();
    control_.clear();
    bin_dir_.clear();
    if (interop::Shell("command -v go >/dev/null 2>&1 && echo yes").find("yes") == std::string::npos) {
      skip_ = "go is not installed";
      return;
    }
    // A service binary of the build (the localservice target), else one built here.
    std::string bin;
    std::vector<std::filesystem::path> candidates;
    // The directory named by the environment comes first, then one relative to the test binary:
    // /b/tests/unit/some_test leads to /b/tests/unit/../../bin, which is /b/bin. Where
    // /proc/self/exe cannot be read, the second candidate is left out.
    if (const char* b = std::getenv("QUILLMOTH_BUILD_DIR")) candidates.push_back(std::filesystem::path(b) / "bin");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path() / "../../bin");
    for (const auto& dir : candidates) {
      if (std::filesystem::exists(dir / "localservice", ec)) {
        bin = (dir / "localservice").string();
        break;
      }
    }
    if (bin.empty()) {
      // Relative to this source file: from tests/unit/tunnel two levels up is tests, so the script
      // is tests/localservice/build.sh. bin_dir_ is set on this path alone, which keeps
      // TearDownTestSuite from removing a build's own bin directory.
      const auto src = std::filesystem::path(__FILE__).parent_path() / "../../localservice/build.sh";
      bin_dir_ = interop::TempDir("qm-udp-ls-bin-");
      int st = 0;
      std::string out = interop::Shell("sh " + src.string() + " " + bin_dir_ + " 2>&1", &st);
      if (st != 0) {
        skip_ = "the local service does not build: " + out;
        return;
      }
      bin = bin_dir_ + "/localservice";
    }
    state_ = interop::TempDir("qm-udp-ls-");
    proc_ = new interop::Process;
    proc_->Start({bin, "-state", state_}, state_ + "/service.log");
    // The service is ready once its service.json holds an SSH address. A file that is absent or
    // still empty yields empty strings, and the next poll reads it afresh. The control URL is
    // taken from the same read, before the check. If no address turns up, ssh_addr_ stays empty
    // and SetUp fails the test with the service's log.
    interop::WaitWhileAlive(*proc_, [] {
      std::ifstream f(state_ + "/service.json");
      std::stringstream ss;
      ss << f.rdbuf();
      ssh_addr_ = JsonText(ss.str(), "ssh_addr");
      control_ = JsonText(ss.str(), "control_url");
      return !ssh_addr_.empty();
    });
  }
  static void TearDownTestSuite() {
    // The process object goes first, because its state and its log lie in the directory removed
    // next. After a skipped set-up proc_ is null, and deleting null does nothing.
    delete proc_;
    proc_ = nullptr;
    if (!state_.empty()) std::filesystem::remove_all(state_);
    if (!bin_dir_.empty()) std::filesystem::remove_all(bin_dir_);
  }
  // Two outcomes are kept apart: no Go toolchain or a failed build skips the test, while a service
  // that was started but gave no address fails it.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(ssh_addr_.empty()) << "the local service did not start\n" << proc_->Log();
  }

  // A plain HTTP exchange with the control API; the response body.
  static std::string Control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string hostport = control_.substr(control_.find("//") + 2);
    hostport = hostport.substr(0, hostport.find('/'));
    std::string host, port;
    net::SplitHostPort(hostport, host, port);
    asio::io_context io;
    net::Tcp::socket s(io);
    ErrorCode ec;
    s.connect(net::Tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(std::stoi(port))), ec);
    EXPECT_FALSE(ec) << ec.message();
    // HTTP/1.0 without keep-alive: the server closes the connection after its response, and that
    // close is what ends the read loop below.
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + hostport +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req), ec);
    std::string resp;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      // Appended before the error is looked at; on end of stream n is 0, so nothing false is
      // added.
      resp.append(buf, n);
      if (ec) break;
    }
    EXPECT_NE(resp.find(" 200 "), std::string::npos) << resp;
    auto p = resp.find("\r\n\r\n");
    return p == std::string::npos ? resp : resp.substr(p + 4);
  }

  static ssh::ClientConfig Config() {
    ssh::ClientConfig c;
    c.user = "test";
    c.password = "test";
    return c;
  }

  static inline std::string skip_, state_, bin_dir_, ssh_addr_, control_;
  static inline interop::Process* proc_ = nullptr;
};

// The tunnel as the listener sees it: a raw SSH connection to the service, dialled
// again once the last one ended.
class RawTunnel final : public SSHTunnel, public std::enable_shared_from_this<RawTunnel> {
 public:
  RawTunnel(std::string addr, ssh::ClientConfig cfg) : addr_(std::move(addr)), cfg_(std::move(cfg)) {}
  awaitable<std::shared_ptr<ssh::Connection>> getSSH(const Context& ctx) override {
    // A cancelled caller gets no connection and causes no dial. A null result stands for both this
    // case and a failed dial.
    if (ctx.done()) co_return nullptr;
    if (!conn) {
      auto [c, err] = co_await interop::Dial(addr_, cfg_);
      EXPECT_FALSE(err) << err.text();
      if (err) co_return nullptr;
      conn = c;
      dials++;
      // Clears `conn` when the connection ends, so that the next getSSH dials again. The
      // comparison keeps a late watcher from clearing a newer connection. The coroutine holds the
      // tunnel through shared_from_this, so a RawTunnel must be owned by a shared_ptr, and the
      // tests close the connection at their end to let the watcher finish.
      common::Spawn(co_await asio::this_coro::executor,
                    [](std::shared_ptr<RawTunnel> t, std::shared_ptr<ssh::Connection> c) -> awaitable<void> {
                      co_await c->Wait();
                      if (t->conn == c) t->conn.reset();
                    }(shared_from_this(), c));
    }
    co_return conn;
  }
  bool hasBound() const override { return true; }
  std::shared_ptr<ssh::Connection> conn;
  int dials = 0;

 private:
  std::string addr_;
  ssh::ClientConfig cfg_;
};

settings::RemotePtr ForwardRemote(uint16_t target_port) {
  auto r = std::make_shared<settings::Remote>();
  r->LocalHost = "127.0.0.1";
  // The system picks the listening port; RunningListener::to() reads the real one from the
  // listener.
  r->LocalPort = "0";
  r->LocalProto = "udp";
  r->RemoteHost = "127.0.0.1";
  r->RemotePort = std::to_string(target_port);
  r->RemoteProto = "udp";
  return r;
}

// A listener running on the loop until stop().
struct RunningListener {
  std::shared_ptr<UDPListener> l;
  std::function<void()> cancel;
  // Empty while run() is still going, then filled with its Error, which may be "no error". The
  // optional thus tells "not finished" from "finished cleanly". It is shared because the coroutine
  // writes it after Start has returned its RunningListener by value.
  std::shared_ptr<std::optional<Error>> result = std::make_shared<std::optional<Error>>();

  // On failure `l` is null and `cancel` is empty, so callers check `l` before they use to() or
  // stop().
  static awaitable<RunningListener> Start(std::shared_ptr<SSHTunnel> tun, settings::RemotePtr remote) {
    RunningListener r;
    auto [l, err] = co_await listenUDP(common::Logger::NewLogger("udp-test"), tun, remote);
    EXPECT_FALSE(err) << err.text();
    if (err) co_return r;
    r.l = l;
    Context ctx;
    std::tie(ctx, r.cancel) = Context::WithCancel(Context::Background());
    common::Spawn(co_await asio::this_coro::executor,
                  [](std::shared_ptr<UDPListener> l, Context ctx, std::shared_ptr<std::optional<Error>> out) -> awaitable<void> {
                    *out = co_await l->run(ctx);
                  }(l, ctx, r.result));
    co_return r;
  }
  Udp::endpoint to() const { return Loopback(l->LocalEndpoint().port()); }
  // Stops the listener; its result (bounded wait).
  awaitable<std::optional<Error>> stop() {
    cancel();
    Context wait;
    for (int i = 0; i < 1000 && !result->has_value(); i++) co_await wait.sleep(std::chrono::milliseconds(20));
    co_return *result;
  }
};

TEST_F(UDPLocalService, ForwardListenerThroughGoExitBothRecordShapes) {
  for (bool alt : {false, true}) {
    SCOPED_TRACE(alt ? "udp-alt-type" : "standard record type");
    // The setting belongs to the service, which outlives this test. It is therefore set explicitly
    // in both rounds and put back after the loop, so that later tests meet the standard shape.
    Control("POST", "/fault", alt ? R"({"udp-alt-type":true})" : R"({"udp-alt-type":false})");
    interop::RunLoop([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      EchoTarget echo(ex);
      auto tun = std::make_shared<RawTunnel>(ssh_addr_, Config());
      auto run = co_await RunningListener::Start(tun, ForwardRemote(echo.port()));
      CO_ASSERT(run.l);
      Sender a(ex), b(ex);
      auto got_a = co_await a.Exchange("from a", run.to());
      auto got_b = co_await b.Exchange("from b", run.to());
      EXPECT_EQ(got_a, std::optional<std::string>("from a"));
      EXPECT_EQ(got_b, std::optional<std::string>("from b"));
      // Each sender has its own socket at the exit, so the target saw two sources.
      std::set<uint16_t> sources;
      for (const auto& s : echo.seen()) sources.insert(s.port);
      EXPECT_EQ(sources.size(), 2u);

      // A datagram longer than the listener's buffer is cut to UDP_MAX_SIZE.
      std::string big(10000, 'z');
      // A plain Send and Recv will do, as the earlier exchanges have already opened the channel.
      // The size noted by the target shows that the cut came before the datagram reached it, not
      // on the way back.
      co_await a.Send(AsBytes(big), run.to());
      auto got_big = co_await a.Recv(std::chrono::milliseconds(3000));
      CO_ASSERT(got_big.has_value());
      EXPECT_EQ(got_big->size(), 9012u);
      EXPECT_EQ(echo.seen().back().n, 9012u);
      EXPECT_EQ(tun->dials, 1);

      // The listener is stopped while the connection is still up, so its result reflects the
      // cancellation and not a lost connection.
      auto res = co_await run.stop();
      CO_ASSERT(res.has_value());
      EXPECT_FALSE(*res) << res->text();
      tun->conn->Close();
    });
  }
  Control("POST", "/fault", R"({"udp-alt-type":false})");
}

TEST_F(UDPLocalService, ListenerOpensOneFreshChannelAfterItsConnectionDrops) {
  interop::RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTarget echo(ex);
    auto tun = std::make_shared<RawTunnel>(ssh_addr_, Config());
    auto run = co_await RunningListener::Start(tun, ForwardRemote(echo.port()));
    CO_ASSERT(run.l);
    Sender a(ex);
    {
      auto got = co_await a.Exchange("before", run.to());
      EXPECT_EQ(got, std::optional<std::string>("before"));
    }
    // Control returns after the service has answered, so the drop is requested before "after" is
    // sent. Datagrams lost while the listener gets its new connection are covered by the retries
    // in Exchange.
    Control("POST", "/drop", R"({"what":"raw"})");
    {
      auto got = co_await a.Exchange("after", run.to());
      EXPECT_EQ(got, std::optional<std::string>("after"));
    }
    // Quiet for a while: the ended stream is not retried in a loop, and no further
    // channels are opened.
    Context wait;
    co_await wait.sleep(std::chrono::milliseconds(1000));
    const std::string target = "127.0.0.1:" + std::to_string(echo.port()) + "/udp";
    // Expects two channel records for this target: one from before the drop, one from after it.
    // The service is shared by the suite, so the target's port is part of the text searched for,
    // to leave out channels of other tests.
    EXPECT_EQ(Count(Control("GET", "/records"), "\"extra\":\"" + target + "\""), 2u);
    EXPECT_EQ(tun->dials, 2);
    auto res = co_await run.stop();
    CO_ASSERT(res.has_value());
    EXPECT_FALSE(*res) << res->text();
    if (tun->conn) tun->conn->Close();
  });
}

// A raw connection whose reverse udp remote the service serves on a public port; the
// channels it opens are served by handleUDP.
struct ReverseSetup {
  std::shared_ptr<ssh::Connection> conn;
  uint16_t public_port = 0;
  // Counts accepted channels. It is shared so that the accept loop started in StartReverse and the
  // caller's copy of the struct see the same number.
  std::shared_ptr<int> exits = std::make_shared<int>(0);
};

awaitable<ReverseSetup> StartReverse(const std::string& addr, ssh::ClientConfig cfg, uint16_t target_port,
                                     const common::Logger& logger) {
  ReverseSetup r;
  auto [conn, err] = co_await interop::Dial(addr, std::move(cfg));
  EXPECT_FALSE(err) << err.text();
  if (err) co_return r;
  r.conn = conn;
  // The port has to be known beforehand, because it is written into the configuration that tells
  // the service where to listen.
  r.public_port = static_cast<uint16_t>(interop::FreePort());
  const std::string json = R"({"Version":"v0.0.5-alpha","Remotes":[{"LocalHost":"127.0.0.1","LocalPort":")" +
                           std::to_string(r.public_port) +
                           R"(","LocalProto":"udp","RemoteHost":"127.0.0.1","RemotePort":")" +
                           std::to_string(target_port) +
                           R"(","RemoteProto":"udp","Socks":false,"Reverse":true,"Stdio":false}]})";
  // The reply is awaited before the function returns, and the tests send their first datagram only
  // after that, when the service has taken the remote.
  auto reply = co_await conn->SendRequest("config", true, AsBytes(json));
  EXPECT_TRUE(reply.ok) << interop::AsText(reply.payload) << reply.err.text();
  common::Spawn(co_await asio::this_coro::executor,
                [](std::shared_ptr<ssh::Connection> conn, common::Logger l, std::shared_ptr<int> exits) -> awaitable<void> {
                  // A null channel ends the loop, which happens once the connection is over.
                  while (auto nc = co_await conn->NextChannel()) {
                    std::string target = interop::AsText(nc->extra_data());
                    auto [ch, aerr] = nc->Accept();
                    if (aerr) continue;
                    auto [head, proto] = settings::L4Proto(target);
                    EXPECT_EQ(proto, "udp");
                    (*exits)++;
                    // Each channel is served in a coroutine of its own, so the loop can accept the
                    // next one while handleUDP is still running.
                    common::Spawn(co_await asio::this_coro::executor,
                                  [](std::shared_ptr<ssh::Channel> ch, common::Logger l, std::string head) -> awaitable<void> {
                                    co_await handleUDP(l, ch, head);
                                    ch->Close();
                                  }(ch, l, head));
                  }
                }(conn, logger, r.exits));
  co_return r;
}

TEST_F(UDPLocalService, ReverseRemoteServedByOurExit) {
  interop::RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTarget echo(ex);
    auto rev = co_await StartReverse(ssh_addr_, Config(), echo.port(), common::Logger::NewLogger("exit"));
    CO_ASSERT(rev.conn);
    const auto pub = Loopback(rev.public_port);
    Sender a(ex), b(ex);
    {
      auto got = co_await a.Exchange("to a", pub);
      EXPECT_EQ(got, std::optional<std::string>("to a"));
    }
    {
      auto got = co_await b.Exchange("to b", pub);
      EXPECT_EQ(got, std::optional<std::string>("to b"));
    }
    {
      auto got = co_await a.Exchange("a again", pub);
      EXPECT_EQ(got, std::optional<std::string>("a again"));
    }
    // A datagram of Go's largest kind (its exit buffer) passes the exit uncut up to
    // UDP_MAX_SIZE: our exit reads answers with 9012-byte buffers.
    std::string big(9012, 'y');
    {
      auto got = co_await a.Exchange(big, pub);
      EXPECT_EQ(got, std::optional<std::string>(big));
    }
    std::set<uint16_t> sources;
    for (const auto& s : echo.seen()) sources.insert(s.port);
    // Four exchanges but two sources: the later ones from `a` went out through the socket the exit
    // already had for it. Both senders also shared a single channel, hence one exit below.
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_EQ(*rev.exits, 1);
    rev.conn->Close();
  });
}

TEST_F(UDPLocalService, QuietTargetEndsItsReaderAndTheNextDatagramOpensANewSocket) {
  // Set before the loop starts, so it is in place when the exit begins to serve its channel, and
  // removed afterwards so that other tests keep the default.
  setenv("QUILLMOTH_UDP_DEADLINE", "1s", 1);
  interop::RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTarget echo(ex);
    auto rev = co_await StartReverse(ssh_addr_, Config(), echo.port(), common::Logger::NewLogger("exit"));
    CO_ASSERT(rev.conn);
    const auto pub = Loopback(rev.public_port);
    Sender a(ex);
    {
      auto got = co_await a.Exchange("one", pub);
      EXPECT_EQ(got, std::optional<std::string>("one"));
    }
    {
      auto got = co_await a.Exchange("two", pub);
      EXPECT_EQ(got, std::optional<std::string>("two"));
    }
    Context wait;
    // 1.6 s is longer than the 1 s deadline set above, so the reader of the quiet socket has ended
    // by the time "three" is sent.
    co_await wait.sleep(std::chrono::milliseconds(1600));
    {
      auto got = co_await a.Exchange("three", pub);
      EXPECT_EQ(got, std::optional<std::string>("three"));
    }
    const auto& seen = echo.seen();
    // The comparisons below go by position, so exactly three entries are required; a repeated try
    // in Exchange would shift them.
    CO_ASSERT(seen.size() == 3u);
    EXPECT_EQ(seen[0].port, seen[1].port);
    EXPECT_NE(seen[1].port, seen[2].port);
    rev.conn->Close();
  });
  unsetenv("QUILLMOTH_UDP_DEADLINE");
}

// The exit keeps a socket for at most 100 senders: a new one beyond them takes the
// place of the one heard from least recently, so a server naming ever new senders
// cannot pin descriptors, and every sender still gets answers.
TEST_F(UDPLocalService, SenderBeyondTheHundredthTakesThePlaceOfTheLeastRecent) {
  // The log is part of what is checked, so capturing starts before the logger is made and ends
  // after the loop is done.
  testing::internal::CaptureStderr();
  interop::RunLoop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EchoTarget echo(ex);
    auto logger = common::Logger::NewLogger("exit");
    logger.SetDebug(true);
    auto rev = co_await StartReverse(ssh_addr_, Config(), echo.port(), logger);
    CO_ASSERT(rev.conn);
    const auto pub = Loopback(rev.public_port);
    // The senders are kept until the end so that their sockets stay open: a closed one would free
    // its port, and a later sender could get the same one and look like the old sender. Behind
    // unique_ptr they also keep their addresses as the vector grows.
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 100; i++) {
      senders.push_back(std::make_unique<Sender>(ex));
      // One after the other, which fixes the order of use: senders[0] is the one heard from least
      // recently when `last` arrives.
      auto got = co_await senders.back()->Exchange("n" + std::to_string(i), pub);
      CO_ASSERT(got == std::optional<std::string>("n" + std::to_string(i)));
    }
    Sender last(ex);
    {
      auto got = co_await last.Exchange("n100", pub);
      EXPECT_EQ(got, std::optional<std::string>("n100"));
    }
    std::set<uint16_t> sources;
    for (const auto& s : echo.seen()) sources.insert(s.port);
    EXPECT_EQ(sources.size(), 101u);
    // The first sender lost its socket to the last one: it gets a new one (and a new
    // source port at the target) and answers again.
    {
      // The exit is full again at this point, so this exchange in turn displaces senders[1], by
      // now the least recent.
      auto got = co_await senders[0]->Exchange("again", pub);
      EXPECT_EQ(got, std::optional<std::string>("again"));
    }
    sources.clear();
    for (const auto& s : echo.seen()) sources.insert(s.port);
    EXPECT_EQ(sources.size(), 102u);
    rev.conn->Close();
  });
  std::string log = testing::internal::GetCapturedStderr();
  // Two displacements: "n100" took the place of senders[0], and "again" that of senders[1]. The
  // failure text is limited to 2000 characters because a debug log can be long.
  EXPECT_EQ(Count(log, "exceeded max udp connections (100)"), 2u) << log.substr(0, 2000);
}

// Not a test: the driver of bench/udp_forward.sh. Round trips of 1,200-byte datagrams
// through a forward listener, the service's exit and the echo target, a window of
// QUILLMOTH_BENCH_WINDOW datagrams in flight; prints datagrams/s and MB/s.
TEST_F(UDPLocalService, DISABLED_ForwardThroughput) {
  const int64_t total = settings::EnvInt("BENCH_DATAGRAMS", 50000);
  const int64_t window = settings::EnvInt("BENCH_WINDOW", 32);
  interop::RunLoop(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EchoTarget echo(ex);
        auto tun = std::make_shared<RawTunnel>(ssh_addr_, Config());
        auto run = co_await RunningListener::Start(tun, ForwardRemote(echo.port()));
        CO_ASSERT(run.l);
        Sender a(ex);
        // Opens the connection and the channel before the clock starts, so their cost stays out of
        // the figures.
        CO_ASSERT(co_await a.Exchange("warm up", run.to()));
        const std::string payload(1200, 'b');
        int64_t sent = 0, answered = 0;
        const auto start = std::chrono::steady_clock::now();
        while (sent < total) {
          // The last round may be smaller: with the defaults, 1562 rounds of 32 make 49984, which
          // leaves 16.
          int64_t burst = std::min(window, total - sent);
          for (int64_t i = 0; i < burst; i++) co_await a.Send(AsBytes(payload), run.to());
          sent += burst;
          for (int64_t i = 0; i < burst; i++) {
            auto got = co_await a.Recv(std::chrono::milliseconds(200));
            // After 200 ms without an answer the rest of the round is taken as lost and the next
            // one begins. An answer that comes later still is counted by a later round.
            if (!got) break;
            answered++;
          }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The rates are based on answered datagrams, not on sent ones, and count payload in one
        // direction: 50000 answers in 2 s print as 25000 datagrams/s and 30.00 MB/s.
        std::printf("udp forward: %lld datagrams of 1200 bytes sent, %lld answered in %.2fs: %.0f datagrams/s, %.2f MB/s each way\n",
                    static_cast<long long>(sent), static_cast<long long>(answered), secs, answered / secs,
                    answered * 1200.0 / secs / 1e6);
        co_await run.stop();
        if (tun->conn) tun->conn->Close();
      },
      std::chrono::seconds(600));
}

}  // namespace
}  // namespace quillmoth::tunnel
