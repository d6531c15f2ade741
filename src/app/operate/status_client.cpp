/*
 * Sends one HTTP request over a Unix socket, collects the whole reply, and vets text and addresses
 * received from the other side. AskControlSocket checks the folder, then the socket file,
 * connects, checks the peer's uid, and writes the request only after that. A single deadline,
 * fixed on entry, bounds both sending and receiving. The reply is read until the peer closes and
 * is then split into status and body. TerminalSafe and IsLoopbackHTTPAddress work on text alone
 * and share no state with the socket part.
 */
#include "app/operate/status_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillmoth::app {
namespace {

using common::Error;
using Clock = std::chrono::steady_clock;

// Compared after each chunk is appended, so the buffer may pass 64 MiB by up to one read of 16384
// bytes before the answer is refused.
constexpr size_t kMaxAnswer = 64 << 20;

// Closes the socket on each early return of AskControlSocket. Keep it a single local: a copy would
// close the same descriptor a second time.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads errno, so it must be called before another library call can change it.
Error sys_error(const std::string& path, const char* step) {
  return Error::New(path + ": " + step + ": " + std::strerror(errno));
}

// Milliseconds left until `deadline`, at least 0.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without end, so a passed deadline becomes 0, which
  // makes it look once and return.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left_ms(deadline));
    // A signal restarts the wait with the time left worked out anew, so signals do not stretch the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    // Also true on a hang-up or socket error, which poll reports unasked; the send or recv that
    // follows then returns the actual cause.
    return n > 0;
  }
}

// "/run/q/a.sock" gives "/run/q", "/a.sock" gives "/" and "a.sock" gives ".".
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The socket file itself: a socket of ours (a file of someone else's, even in our
// folder, was not made by us).
Error check_socket_file(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link to a socket fails the S_ISSOCK test below.
  if (::lstat(path.c_str(), &st) != 0) return sys_error(path, "stat");
  if (!S_ISSOCK(st.st_mode)) return Error::New(path + ": not a socket");
  if (st.st_uid != ::getuid()) return Error::New(path + ": belongs to uid " + std::to_string(st.st_uid) + ", not to you");
  return {};
}

// The process at the other end runs as this user.
Error check_peer(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer. The file's owner tells who made the
  // socket; this tells who serves it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sys_error(path, "peer credentials");
  if (cred.uid != ::getuid()) {
    return Error::New(path + ": served by uid " + std::to_string(cred.uid) + ", not by you: not asked");
  }
  return {};
}

// False means either a passed deadline or a failed send; the caller tells them apart by the clock
// and then reads errno.
bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT leaves all waiting to wait_for, which knows the deadline.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The length of the UTF-8 sequence at `s[i]` that is neither a control character nor
// malformed; 0 when the byte must be escaped.
size_t printable_sequence(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7f) return 0;
  if (b < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  // The lead byte's high bits give the length, its low bits the start of the code point. For e2 82
  // ac: cp is 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC, and the result
  // is 3.
  if ((b & 0xe0) == 0xc0) {
    len = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before the loop could read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Indexed by length: the least code point that needs that many bytes. c0 af decodes to 0x2f,
  // below 0x80, so it is refused.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;  // overlong, surrogate
  if (cp >= 0x80 && cp <= 0x9f) return 0;  // C1 controls (0x9b is a CSI of its own)
  return len;
}

}  // namespace

Error CheckControlDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sys_error(dir, "stat");
  if (!S_ISDIR(st.st_mode)) return Error::New(dir + ": not a folder (a link?): its sockets are not asked");
  if (st.st_uid != ::getuid()) {
    return Error::New(dir + ": belongs to uid " + std::to_string(st.st_uid) + ", not to you: its sockets are not asked");
  }
  // Write permission on the folder is enough to replace a socket in it. Mode 0775 & 022 leaves 020
  // and is refused; 0755 leaves 0 and passes.
  if ((st.st_mode & 022) != 0) {
    return Error::New(dir + ": others may write in it (mode " + [&] {
             char m[8];
             std::snprintf(m, sizeof m, "%04o", st.st_mode & 07777);
             return std::string(m);
           }() + "): its sockets are not asked");
  }
  return {};
}

// Any status code counts as an answer here, so callers must look at it themselves. `method` and
// `target` go into the request line unescaped and must hold no blanks or line breaks.
common::Result<ControlAnswer> AskControlSocket(const std::string& path, const std::string& method,
                                               const std::string& target, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  sockaddr_un a{};
  // The >= keeps one byte for the terminating zero, which the zeroed struct already provides after
  // the memcpy.
  if (path.size() >= sizeof a.sun_path) return {{}, Error::New(path + ": path too long")};
  if (Error e = CheckControlDir(dir_of(path))) return {{}, e};
  if (Error e = check_socket_file(path)) return {{}, e};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {{}, sys_error(path, "socket")};
  // A Unix connect waits for room in the listener's backlog at most this long.
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {{}, sys_error(path, "connect")};
  // Credentials exist only once connected, so this check comes after connect but before a byte of
  // the request is sent.
  if (Error e = check_peer(s.fd, path)) return {{}, e};
  const std::string did_not_answer = path + ": did not answer within " + std::to_string(limit.count()) + " s";
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (!send_all(s.fd, request, deadline)) {
    return {{}, Clock::now() >= deadline ? Error::New(did_not_answer) : sys_error(path, "send")};
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    if (!wait_for(s.fd, POLLIN, deadline)) return {{}, Error::New(did_not_answer)};
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {{}, sys_error(path, "read")};
    // The peer's close marks the end of the answer, which is why the request asks for Connection:
    // close.
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (raw.size() > kMaxAnswer) return {{}, Error::New(path + ": answer too large")};
  }
  const size_t head_end = raw.find("\r\n\r\n");
  ControlAnswer answer;
  // In "HTTP/1.1 200 OK" the status starts at offset 9 and takes three digits, hence the least
  // length of 12.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || head_end == std::string::npos ||
      std::sscanf(raw.c_str() + 9, "%3d", &answer.status) != 1) {
    return {{}, Error::New(path + ": not an HTTP answer")};
  }
  answer.body = raw.substr(head_end + 4);
  return {std::move(answer), {}};
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = printable_sequence(text, i)) {
      // Embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) reorder what
      // follows them on screen: "/invoice_\u202efdp.exe" would read as "...exe.pdf".
      const auto b1 = static_cast<unsigned char>(text[i]);
      const auto b2 = n == 3 ? static_cast<unsigned char>(text[i + 1]) : 0;
      const auto b3 = n == 3 ? static_cast<unsigned char>(text[i + 2]) : 0;
      // The UTF-8 forms of those ranges: e2 80 aa to e2 80 ae, and e2 81 a6 to e2 81 a9.
      if (b1 == 0xe2 && ((b2 == 0x80 && b3 >= 0xaa && b3 <= 0xae) || (b2 == 0x81 && b3 >= 0xa6 && b3 <= 0xa9))) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", ((b2 & 0x3f) << 6 | (b3 & 0x3f)) | 0x2000);
        out += esc;
        i += n;
        continue;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Escapes one byte and resumes at the next, so a broken sequence does not swallow the good
    // text after it: c3 41 becomes \xc3A. Line breaks are escaped too, so the result is one line.
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
    out += hex;
    ++i;
  }
  return out;
}

bool IsLoopbackHTTPAddress(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  bool host_ok = false;
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (url.starts_with(host)) {
      url.remove_prefix(host.size());
      host_ok = true;
      break;
    }
  }
  if (!host_ok) return false;
  if (url.starts_with(':')) {
    url.remove_prefix(1);
    size_t digits = 0;
    while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return false;
    url.remove_prefix(digits);
  }
  // The host ends here: "127.0.0.1.evil.example" or "localhost@evil" is refused.
  if (!url.starts_with('/')) return false;
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // The set has no quote, angle bracket, backslash or blank. The hand-over page of `status
    // --open` puts the link into HTML and a script unescaped and relies on this, so widening the
    // set means escaping there.
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       std::string_view("/#=&?-._~%").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace quillmoth::app
