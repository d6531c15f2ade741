/*
 * Talks to a service manager through environment variables: one function sends a datagram to the
 * socket named there, the other works out the watchdog period. Both read the environment on every
 * call and keep nothing in between.
 */
#include "common/supervisor_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/error_text.hpp"

namespace quillmoth::common {
namespace {

// Unset and empty look alike to callers. The view points into the environment itself, so it must
// not be kept across a change to the variable.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// A whole decimal number, nothing else.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  // from_chars stops at the first character that does not fit, so "30s" parses 30 but fails the
  // end check; a value too large for T sets ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Error NotifySupervisor(std::string_view message) {
  const std::string_view path = env("NOTIFY_SOCKET");
  if (path.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below the size of sun_path, which leaves room for a path's terminating
  // zero.
  if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof addr.sun_path) {
    return Error::New("notify socket: unusable address " + std::string(path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';  // abstract: no file, the name counts up to its length
  // A path counts its terminating zero, an abstract name does not: "/run/n" adds 7 bytes to the
  // offset, "@n" adds 2.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("notify socket: " + ErrnoText(errno));
  const ssize_t sent =
      ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  // Read before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Error::New("notify socket " + std::string(path) + ": " + ErrnoText(err));
  return {};
}

std::chrono::microseconds SupervisorWatchdogInterval() {
  uint64_t usec = 0;
  if (!parse_number(env("WATCHDOG_USEC"), usec) || usec == 0) return {};
  if (const std::string_view pid = env("WATCHDOG_PID"); !pid.empty()) {
    pid_t p = 0;
    // A child process that inherited these variables finds another pid here and gets no watchdog.
    if (!parse_number(pid, p) || p != ::getpid()) return {};
  }
  return std::chrono::microseconds(static_cast<int64_t>(usec));
}

}  // namespace quillmoth::common
