#pragma once
// Helpers of the interop tests: peer processes stopped by PID, running a coroutine
// on a loop with a time bound, loopback servers, SHA-256, test data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <optional>
#include "common/asio.hpp"
#include "common/tasks.hpp"
#include "net/tcp_stream.hpp"
#include "ssh/client.hpp"
#include "ssh/crypto/host_key.hpp"
#include "ssh/crypto/kex.hpp"

namespace quillmoth::interop {

// Fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "failed: " #cond;           \
    co_return;                                   \
  }

inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A child process, ended by its PID when the object goes.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  ~Process() { Stop(); }
  bool Start(const std::vector<std::string>& argv, const std::string& log_path) {
    log_path_ = log_path;
    reaped_ = false;
    command_.clear();
    for (const auto& a : argv) command_ += (command_.empty() ? "" : " ") + a;
    const std::string exec_failed = "could not execute " + argv.at(0) + "\n";
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(args[0], args.data());
      (void)!write(2, exec_failed.data(), exec_failed.size());
      _exit(127);
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    if (reaped_) {  // its PID may belong to another process by now
      pid_ = -1;
      return;
    }
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Alive() const {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
  }
  pid_t pid() const { return pid_; }
  // Everything the process wrote (stdout and stderr), for failure messages.
  std::string Log() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << "--- output of " << command_ << " ---\n" << f.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  mutable bool reaped_ = false;
  std::string log_path_, command_;
};

// Waits up to `limit` for `ready()`; false at once when `p` has ended meanwhile.
template <typename F>
bool WaitWhileAlive(const Process& p, F&& ready, std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    if (!p.Alive()) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ports handed to programs that bind them themselves (sshd, the local service's public
// ports). A port from bind(0) would lie in the kernel's ephemeral range, where any
// connect() of a parallel test can take it before the program binds it; these come from
// outside that range, are free for TCP and UDP alike, and stay reserved for the life of
// this process by an flock'd file that every test process honours (the same directory
// as free_port in tests/e2e/harness.py).
namespace port_reservation {

constexpr const char* kLockDir = "/tmp/quillmoth-test-ports";

inline std::vector<std::pair<int, int>> OutsideEphemeralRange() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<std::pair<int, int>> ranges;
  for (auto r : {std::pair{10000, low - 1}, std::pair{high + 1, 65535}})
    if (r.second - r.first >= 1000) ranges.push_back(r);
  // A kernel that lends out nearly every port: the lock and the checks still hold.
  if (ranges.empty()) ranges.push_back({10000, 65535});
  return ranges;
}

inline bool FreeForTcpAndUdp(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// The port's lock file, locked by us (kept open until the process ends); -1 when
// another test process holds it.
inline int Lock(int port) {
  std::string path = std::string(kLockDir) + "/" + std::to_string(port) + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // another user's file
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace port_reservation

inline int FreePort() {
  namespace pr = port_reservation;
  static std::mutex mu;
  static std::set<int> reserved;
  std::lock_guard lock(mu);
  mkdir(pr::kLockDir, 01777);
  chmod(pr::kLockDir, 01777);
  static const auto ranges = pr::OutsideEphemeralRange();
  size_t total = 0;
  for (auto [lo, hi] : ranges) total += static_cast<size_t>(hi - lo + 1);
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 2000; attempt++) {
    size_t i = std::uniform_int_distribution<size_t>(0, total - 1)(rng);
    int port = 0;
    for (auto [lo, hi] : ranges) {
      const size_t n = static_cast<size_t>(hi - lo + 1);
      if (i < n) {
        port = lo + static_cast<int>(i);
        break;
      }
      i -= n;
    }
    if (reserved.count(port)) continue;
    int fd = pr::Lock(port);
    if (fd < 0) continue;
    if (pr::FreeForTcpAndUdp(port)) {
      reserved.insert(port);
      return port;
    }
    close(fd);
  }
  ADD_FAILURE() << "no free port outside the ephemeral range";
  return 0;
}

inline bool PortAnswers(int port) {
  asio::io_context io;
  net::Tcp::socket s(io);
  ErrorCode ec;
  s.connect(net::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  return !ec;
}

inline bool WaitForPort(int port, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortAnswers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

#ifdef QUILLMOTH_BINARY_DIR  // set for the interop programs, which build the relay first
// The path relay (tests/path_relay, built into the build's bin/) as a plain forwarder to
// `target_port` that holds each byte half of `rtt_ms` each way; its listening port, or 0
// when it did not start (its output is in p.Log()).
inline int StartPathRelay(Process& p, int target_port, int rtt_ms, const std::string& dir) {
  const std::string log = dir + "/path_relay.log";
  p.Start({std::string(QUILLMOTH_BINARY_DIR) + "/bin/path_relay", "-mode", "forward", "-target",
           "127.0.0.1:" + std::to_string(target_port), "-delay", std::to_string(rtt_ms * 500) + "us"},
          log);
  int port = 0;
  WaitWhileAlive(
      p,
      [&] {
        std::ifstream f(log);
        const std::string key = "\"listen\":\"127.0.0.1:";
        for (std::string line; std::getline(f, line);) {
          if (auto k = line.find(key); k != std::string::npos) {
            port = std::atoi(line.c_str() + k + key.size());
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30));
  return port;
}
#endif

// Runs `body()` on a fresh loop; fails the test when it has not ended within `limit`.
template <typename F>
void RunLoop(F&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test did not end within " << limit.count() << "s";
}

inline awaitable<common::Result<std::shared_ptr<ssh::Connection>>> Dial(const std::string& addr,
                                                                                   ssh::ClientConfig cfg) {
  auto [conn, err] = co_await net::DialTCP(common::Context::Background(), addr);
  if (err) co_return common::Result<std::shared_ptr<ssh::Connection>>{nullptr, err};
  if (!cfg.host_key_callback)
    cfg.host_key_callback = [](const std::string&, const std::string&, std::span<const uint8_t>) {
      return common::Error{};
    };
  std::string remote = conn->RemoteAddr();
  co_return co_await ssh::Connection::Connect(common::StreamPtr(std::move(conn)), std::move(cfg), addr, remote);
}

// The handshake's shortcuts against a real server: our kex guess right (both first
// choices agree), wrong by the kex or by the host-key algorithm (the server drops the
// guessed packet and we send the right one), or left out when the history says it
// would be wrong; and a global request that rides with the authentication request.
// `base` must prefer the server's first kex and host key.
struct GuessCase {
  const char* name;
  std::vector<std::string> kex, host_keys;  // empty: base's
  std::optional<ssh::transport::KexGuessHistory> history;
  bool guessed, right;
  int round_trips;
};
inline std::vector<GuessCase> GuessCases(const std::string& other_kex, const std::string& other_host_key,
                                         const ssh::ClientConfig& base) {
  std::vector<std::string> kex = base.kex.empty() ? ssh::crypto::SupportedKex() : base.kex;
  std::vector<std::string> keys = base.host_key_algorithms.empty() ? ssh::crypto::SupportedHostKeyAlgorithms()
                                                                   : base.host_key_algorithms;
  auto first = [](std::string f, std::vector<std::string> v) {
    v.erase(std::remove(v.begin(), v.end(), f), v.end());
    v.insert(v.begin(), f);
    return v;
  };
  return {
      {"guess right", kex, keys, std::nullopt, true, true, 2},
      {"kex guessed wrong", first(other_kex, kex), keys, std::nullopt, true, false, 3},
      {"host key guessed wrong", kex, first(other_host_key, keys), std::nullopt, true, false, 3},
      {"no guess after a wrong one", first(other_kex, kex), keys, ssh::transport::KexGuessHistory{true, false},
       false, false, 3},
  };
}

inline awaitable<void> CheckGuessCases(std::string addr, ssh::ClientConfig base, std::vector<GuessCase> cases,
                                       std::string request) {
  for (const auto& tc : cases) {
    auto cfg = base;
    cfg.kex = tc.kex;
    cfg.host_key_algorithms = tc.host_keys;
    cfg.guess_history = std::make_shared<ssh::transport::KexGuessHistory>();
    if (tc.history) *cfg.guess_history = *tc.history;
    cfg.first_request.emplace();
    cfg.first_request->name = request;
    auto [conn, err] = co_await Dial(addr, cfg);
    if (err) {
      ADD_FAILURE() << tc.name << ": " << err.text();
      continue;
    }
    auto f = conn->Figures();
    EXPECT_EQ(f.guessed_kex, tc.guessed) << tc.name;
    EXPECT_EQ(f.guess_right, tc.right) << tc.name;
    EXPECT_EQ(f.round_trips, tc.round_trips) << tc.name;
    auto r = co_await conn->FirstReply();
    EXPECT_FALSE(r.err) << tc.name << ": " << r.err.text();
    EXPECT_EQ(conn->RoundTrips(), tc.round_trips) << tc.name << ": the first request waited on its own";
    // The connection works after either outcome: a request of its own.
    auto r2 = co_await conn->SendRequest(request, true, {});
    EXPECT_FALSE(r2.err) << tc.name << ": " << r2.err.text();
    EXPECT_EQ(r2.ok, r.ok) << tc.name;
    EXPECT_EQ(cfg.guess_history->right, tc.right) << tc.name << ": what the next connection learns";
    conn->Close();
  }
}

inline std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string AsText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
      s.push_back(digits[md[i] >> 4]);
      s.push_back(digits[md[i] & 15]);
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic test bytes (xorshift), the same for a given seed.
inline void FillPattern(std::span<uint8_t> b, uint64_t& state) {
  for (auto& x : b) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x = static_cast<uint8_t>(state);
  }
}

// Bytes to move in the long transfers; QUILLMOTH_INTEROP_BYTES lowers it (sanitizer builds).
inline uint64_t TransferBytes(uint64_t def) {
  if (const char* v = std::getenv("QUILLMOTH_INTEROP_BYTES")) return std::strtoull(v, nullptr, 10);
  return def;
}

using common::ReadFull;

// Reads to EOF.
inline awaitable<common::Result<std::string>> ReadAll(common::ByteStream& s) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto [n, err] = co_await s.Read(buf);
    out.append(reinterpret_cast<char*>(buf), n);
    if (err) co_return common::Result<std::string>{out, err.is(common::ErrEOF()) ? common::Error{} : err};
  }
}

}  // namespace quillmoth::interop
