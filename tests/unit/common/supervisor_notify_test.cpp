// Messages to a service manager: one datagram each on the socket NOTIFY_SOCKET names,
// nothing without it; the watchdog interval from WATCHDOG_USEC and WATCHDOG_PID.
#include "common/supervisor_notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmoth::common {
namespace {

// Sets (or removes) a variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A datagram socket bound where a service manager would listen; `name` starting with
// '@' is abstract.
class Listener {
 public:
  explicit Listener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name.front() == '@') a.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())), 0)
        << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }
  // The next datagram, or "" when none comes within five seconds.
  std::string Next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
};

TEST(NotifySupervisor, OneDatagramPerMessageOnPathAndAbstractSockets) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "notify").string();
  const std::string abstract = "@qm-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    Listener manager(address);
    ScopedEnv socket("NOTIFY_SOCKET", address);
    EXPECT_FALSE(NotifySupervisor("READY=1\nSTATUS=Tunnel up: tcp://h:1")) << address;
    EXPECT_FALSE(NotifySupervisor("WATCHDOG=1")) << address;
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Tunnel up: tcp://h:1") << address;
    EXPECT_EQ(manager.Next(), "WATCHDOG=1") << address;
  }
  std::filesystem::remove_all(dir);
}

TEST(NotifySupervisor, UnsetSendsNothingAndBadAddressesAreErrors) {
  {
    ScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
    EXPECT_FALSE(NotifySupervisor("READY=1"));
  }
  for (const char* address : {"relative/path", "/nonexistent-dir-qm/notify"}) {
    ScopedEnv socket("NOTIFY_SOCKET", address);
    common::Error err = NotifySupervisor("READY=1");
    EXPECT_TRUE(err) << address;
    EXPECT_NE(err.text().find(address), std::string::npos) << err.text();
  }
}

TEST(SupervisorWatchdogInterval, FromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::optional<std::string> usec, pid;
    int64_t want;
  } cases[] = {
      {"2000000", std::nullopt, 2000000}, {"2000000", self, 2000000}, {"2000000", "1", 0},
      {std::nullopt, std::nullopt, 0},    {"0", std::nullopt, 0},     {"-5", std::nullopt, 0},
      {"12ms", std::nullopt, 0},          {"2000000", "x", 0},
  };
  for (const auto& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(SupervisorWatchdogInterval().count(), c.want) << c.usec.value_or("unset") << " " << c.pid.value_or("unset");
  }
}

}  // namespace
}  // namespace quillmoth::common
