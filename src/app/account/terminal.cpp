#include "app/account/terminal.hpp"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "common/error_text.hpp"

namespace quillmoth::app {
namespace {

// A name longer than this is cut: the loop must end on endless input.
constexpr size_t kMaxLine = 1u << 20;

// The terminal state a signal handler puts back. Written before the handlers are
// installed and only read by them.
struct termios g_saved;
volatile sig_atomic_t g_fd = -1;

extern "C" void restore_and_reraise(int sig) {
  int saved_errno = errno;
  if (g_fd >= 0) (void)::tcsetattr(g_fd, TCSANOW, &g_saved);
  errno = saved_errno;
  // SA_RESETHAND put back the default action; it takes effect when the handler ends.
  (void)::raise(sig);
}

// Echo off for the lifetime of the object, with handlers for the signals that would
// otherwise leave the terminal silent.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& old) : fd_(fd) {
    g_saved = old;
    g_fd = fd;
    struct sigaction sa{};
    sa.sa_handler = restore_and_reraise;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    struct termios t = old;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    (void)::tcsetattr(fd, TCSANOW, &t);
  }
  ~EchoOff() {
    (void)::tcsetattr(fd_, TCSANOW, &g_saved);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct sigaction old_int_{};
  struct sigaction old_term_{};
};

// Appends a byte without leaving an unwiped copy behind when the buffer grows.
void secret_push(std::string& s, char c) {
  if (s.size() == s.capacity()) {
    std::string bigger;
    bigger.reserve(s.capacity() * 2);
    bigger.assign(s);
    OPENSSL_cleanse(s.data(), s.size());
    s.swap(bigger);
  }
  s.push_back(c);
}

}  // namespace

common::Error ReadLine(int fd, std::string& line) {
  line.clear();
  char buf[4096];
  while (line.size() < kMaxLine) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::New("read: " + common::ErrnoText(errno));
    }
    if (n == 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    size_t lf = got.find('\n');
    line.append(got.substr(0, lf));
    if (lf != std::string_view::npos) break;
  }
  return {};
}

common::Error ReadPassword(int fd, std::string& password) {
  password.clear();
  password.reserve(256);
  struct termios old{};
  if (::tcgetattr(fd, &old) != 0) return common::Error::New(common::ErrnoText(errno));
  EchoOff echo_off(fd, old);
  for (size_t i = 0; i < kMaxLine; ++i) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error::New(common::ErrnoText(errno));
    }
    if (n == 0) {
      if (password.empty()) return common::Error::New("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b' || c == 0x7f) {
      if (!password.empty()) {
        password.back() = 0;
        password.pop_back();
      }
      continue;
    }
    secret_push(password, c);
  }
  return {};
}

}  // namespace quillmoth::app
