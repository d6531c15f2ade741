#include "app/operate/status_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmoth::app {
namespace {

using common::Error;

constexpr size_t kMaxAnswer = 64 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error sys_error(const std::string& path, const char* step) {
  return Error::New(path + ": " + step + ": " + std::strerror(errno));
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

common::Result<ControlAnswer> AskControlSocket(const std::string& path, const std::string& method,
                                               const std::string& target, std::chrono::seconds limit) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return {{}, Error::New(path + ": path too long")};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {{}, sys_error(path, "socket")};
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {{}, sys_error(path, "connect")};
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (!send_all(s.fd, request)) return {{}, sys_error(path, "send")};
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, sys_error(path, "read")};
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (raw.size() > kMaxAnswer) return {{}, Error::New(path + ": answer too large")};
  }
  const size_t head_end = raw.find("\r\n\r\n");
  ControlAnswer answer;
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || head_end == std::string::npos ||
      std::sscanf(raw.c_str() + 9, "%3d", &answer.status) != 1) {
    return {{}, Error::New(path + ": not an HTTP answer")};
  }
  answer.body = raw.substr(head_end + 4);
  return {std::move(answer), {}};
}

}  // namespace quillmoth::app
