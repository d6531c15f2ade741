/*
 * Runs the browser sign-up: prints the sign-up URL, then serves plain HTTP on the loopback port
 * the identity provider redirects back to. The browser first loads /callback, whose script sends
 * it on to /token with the token in the query; the handler there reads the email claim and reports
 * the account. Each accepted connection gets its own detached thread, and the only state these
 * threads share here is the connection count. An answer marked account_created starts a timer that
 * ends the process with status 1, which is how the endless accept loop stops.
 */
#include "app/signup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "app/banner.hpp"
#include "build_settings.hpp"
#include "common/logger.hpp"
#include "gateway/http.hpp"
#include "gateway/jwt.hpp"

namespace quillmoth::app {
namespace {

using Clock = std::chrono::steady_clock;

// The token arrives in the URL fragment, which browsers do not send to a server, so this script
// copies id_token into the query of /token. Without an id_token the value sent is the text "null".
constexpr const char* kCallbackPage =
    "\n\t<script type=\"text/javascript\">\n\t\tvar hash = window.location.hash.substr(1);\n\t\tvar token = new "
    "URLSearchParams(hash).get('id_token');\n\t\twindow.location.href = \"/token?token_id=\" + token;\n\t</script>\n\t";
constexpr const char* kCreated = "Successfully created account. Please login using \"quillmoth login\"";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Limits that keep a slow or hostile client from holding the server.
constexpr size_t kMaxHeader = 1u << 20;
// A longer declared body is not read; the request is still answered, and then the connection
// closes.
constexpr size_t kMaxBody = 1u << 20;
// Connections above this count are closed at once, without an answer.
constexpr int kMaxConnections = 256;
constexpr int kMaxRequestsPerConnection = 1000;
// Covers waiting for a request, its header and its body. It is checked between reads, so a read
// that is already blocked ends by kIdleSeconds instead.
constexpr auto kRequestDeadline = std::chrono::seconds(30);
constexpr int kIdleSeconds = 60;

// Lowers the first letter so the text can follow a prefix: "Address already in use" becomes
// "address already in use". A message starting with two capitals is left alone.
std::string errno_text(int e) {
  std::string t = std::generic_category().message(e);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && (t.size() < 2 || !(t[1] >= 'A' && t[1] <= 'Z'))) t[0] += 'a' - 'A';
  return t;
}

// Returns -1 for a character that is no hex digit; unescape rejects the whole string then.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes (and '+' as a blank in queries); nothing on a broken escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: in "a%4" the escape starts at 1, and 1 + 2 reaches the size 3.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, since connection threads may format dates at the same time.
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Starts the three-second countdown to the end of the process; the first to expire wins.
void wait_and_exit() {
  // Detached, so the caller returns at once and connections are still served during the wait.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    common::ExitNow(1);
  }).detach();
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. A send may take only part of the data, hence the loop; a send timeout counts as
    // failure.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string render(const SignupAnswer& a, bool head_only, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
  if (a.status == 404 || a.status == 400) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Date: " + http_date() + "\r\n";
  // Gives the body's size for HEAD too, although the body itself is then left out.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += a.body;
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Only the accept loop raises this, so its check and increment cannot overshoot the limit;
// connection threads lower it, hence the atomic.
std::atomic<int> g_connections{0};

// One connection: requests in turn until the client closes, asks to close, stalls
// or breaks the protocol.
void serve_connection(int fd, std::string argv0) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Bytes past the current request stay here for the next round, so pipelined requests are not
  // lost.
  std::string buf;
  char chunk[8192];
  for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
    auto deadline = Clock::now() + kRequestDeadline;
    size_t end = std::string::npos, sep = 0;
    while (true) {
      if (size_t p = buf.find("\r\n\r\n"); p != std::string::npos) {
        end = p, sep = 4;
      } else if (size_t q = buf.find("\n\n"); q != std::string::npos) {
        end = q, sep = 2;
      }
      if (end != std::string::npos) break;
      // Tested after the search for the header's end, so the buffer can pass the limit by at most
      // one chunk.
      if (buf.size() > kMaxHeader) {
        write_all(fd, render({431, kTextPlain, "431 Request Header Fields Too Large", false}, false, true));
        return;
      }
      if (Clock::now() > deadline) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + sep);

    size_t line_end = head.find('\n');
    std::string request_line = trim(std::string_view(head).substr(0, line_end));
    // First and last space: in "GET / HTTP/1.1" they are at 3 and 5, leaving "/" as the target.
    // One space alone means a part is missing.
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      write_all(fd, render({400, kTextPlain, "400 Bad Request", false}, false, true));
      return;
    }
    std::string method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = request_line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) {
      write_all(fd, render({400, kTextPlain, "400 Bad Request", false}, false, true));
      return;
    }
    // HTTP/1.0 gets one answer per connection; no header sets this back to false.
    bool close = version == "HTTP/1.0";
    size_t body_len = 0;
    bool chunked = false;
    // pos sits on the newline before a header line; npos after the last line, or when there are no
    // headers, ends the loop.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find('\n', pos + 1);
      std::string_view line = std::string_view(head).substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(trim(line.substr(0, colon)));
      std::string value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        // An overflowing number becomes the largest value, which exceeds kMaxBody and so closes
        // the connection.
        body_len = std::strtoull(value.c_str(), nullptr, 10);
      } else if (name == "transfer-encoding") {
        chunked = true;
      } else if (name == "connection") {
        std::string v = lower(value);
        if (v == "close") close = true;
      }
    }
    // An absolute-form target names the path after the authority.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }

    // The answer depends on the target alone, so it can be made before the body is read.
    SignupAnswer answer = HandleSignupRequest(target, argv0);
    if (chunked || body_len > kMaxBody) close = true;  // the body is not worth reading
    // On a kept connection the body must be consumed, or its bytes would be parsed as the next
    // request line.
    if (!close) {
      while (buf.size() < body_len) {
        if (Clock::now() > deadline) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, body_len);
    }
    bool sent = write_all(fd, render(answer, method == "HEAD", close));
    // Started after the write, so the browser has its answer before the process ends; a failed
    // write does not stop the countdown.
    if (answer.account_created) wait_and_exit();
    if (!sent || close) return;
  }
}

}  // namespace

std::string SignupURL() {
  const char* env = std::getenv("QUILLMOTH_SIGNUP_URL");
  std::string base = env != nullptr && *env != '\0' ? env : build::kSignupURL;
  // The redirect names kSignupPort, the same port signup() listens on; the two must stay equal.
  return base + "/signup?client_id=" + build::kIdpClientId +
         "&response_type=token&scope=email+openid+phone+profile&redirect_uri=http%3A%2F%2Flocalhost:" +
         std::to_string(kSignupPort) + "/callback";
}

std::string FirstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto k = unescape(piece.substr(0, eq), true);
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    // A piece with a broken escape is skipped, and a later piece with the same key can still
    // match.
    if (!k || !v) continue;
    if (*k == key) return *v;
  }
  return {};
}

SignupAnswer HandleSignupRequest(std::string_view target, const std::string& argv0) {
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The query is split off before unescaping, so "%3F" stays part of the path. A path with a
  // broken escape is compared as written.
  std::string path = unescape(raw_path, false).value_or(std::string(raw_path));

  if (path == "/callback") return {200, "text/html", kCallbackPage, false};
  if (path != "/token") return {404, kTextPlain, "404 page not found\n", false};

  SignupAnswer empty{200, "", "", false};
  nlohmann::json claims;
  if (gateway::ParseClaims(FirstQueryValue(query, "token_id"), claims)) {
    common::Logf("Could not parse token");
    return empty;
  }
  auto email = claims.find("email");
  // The type is checked first because get<std::string> throws on a value that is not a string.
  if (email == claims.end() || !email->is_string()) {
    common::Logf("Could not parse email from token");
    return empty;
  }
  std::string address = email->get<std::string>();
  if (address.empty()) return empty;
  common::Logf("Successfully created account as %s", address);
  common::Logf("Use \"%s login\" to proceed...", argv0);
  return {200, kTextPlain, kCreated, true};
}

void signup(const std::vector<std::string>& argv) {
  std::string argv0 = argv.empty() ? std::string() : argv.front();
  std::string banner = Banner() + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  const std::string url = SignupURL();
  if (common::Error err = gateway::CheckServiceURL(url)) common::Fatalf("%s", err);
  std::printf("To signup, navigate to: %s\n", url.c_str());
  // Flushed before the endless loop, or the URL could stay in the buffer when stdout is a pipe.
  std::fflush(stdout);
  common::Logf("Waiting for registration to complete...\n");

  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(kSignupPort) + ": ";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) common::Fatalf("%s", where + "socket: " + errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSignupPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    common::Fatalf("%s", where + "bind: " + errno_text(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) common::Fatalf("%s", where + "listen: " + errno_text(errno));

  // Serves until a sign-up's timer ends the process.
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The pause keeps a lasting failure from spinning the loop; an interrupted call is retried
      // at once.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors
      continue;
    }
    if (g_connections.load() >= kMaxConnections) {
      ::close(c);
      continue;
    }
    ++g_connections;
    // Captured by value, since the thread outlives this loop iteration.
    std::thread([c, argv0] {
      serve_connection(c, argv0);
      ::close(c);
      // Lowered after the close, so the count does not fall below the number of sockets still
      // open.
      --g_connections;
    }).detach();
  }
}

}  // namespace quillmoth::app
