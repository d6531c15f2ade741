#include "app/operate/control_socket.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>

#include "app/operate/control_api.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {
namespace {

using common::Error;
using Local = asio::local::stream_protocol;

constexpr int kMaxConnections = 64;

// This process's socket path, in a fixed buffer: the SIGTERM handler reads it.
char own_socket[sizeof(sockaddr_un{}.sun_path)];

void remove_own_socket() {
  if (own_socket[0] != '\0') ::unlink(own_socket);
  own_socket[0] = '\0';
}

// SIGTERM (what a service manager sends to stop) ends the process as it always did,
// by its default action, but removes the socket first. Only unlink, signal and raise
// here: all three may be called in a signal handler.
void remove_socket_then_terminate(int sig) {
  if (own_socket[0] != '\0') ::unlink(own_socket);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_socket_on_sigterm() {
  struct sigaction old {};
  if (::sigaction(SIGTERM, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;  // someone else's
  struct sigaction sa {};
  sa.sa_handler = remove_socket_then_terminate;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Only a socket file of this user's is a control socket that may be stale: a regular
// file, a FIFO, a link or someone else's socket named *.sock is never touched.
bool is_our_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes `dir` a directory of this user's with mode 0700 (tightening a looser one of
// ours); refuses one that belongs to someone else.
Error private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::New(errno_text("mkdir " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::New(errno_text("stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Error::New(dir + " is not a directory");
  if (st.st_uid != ::getuid()) return Error::New(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Error::New(errno_text("chmod " + dir));
  return {};
}

bool fits(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Whether a process listens on the socket file `path`: connected, or refused (stale).
enum class Probe { Live, Stale, Unknown };
Probe probe(const std::string& path) {
  if (!fits(path)) return Probe::Unknown;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Probe::Unknown;
  const sockaddr_un a = address_of(path);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return Probe::Live;
  return err == ECONNREFUSED ? Probe::Stale : Probe::Unknown;
}

common::Result<int> listen_at(const std::string& path) {
  if (!fits(path)) return {-1, Error::New(path + ": too long for a socket address")};
  // A socket of ours left by a process that died: nobody answers it any more.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!is_our_socket(path)) return {-1, Error::New(path + ": exists and is not a socket of this user's")};
    if (probe(path) != Probe::Stale) return {-1, Error::New(path + ": in use")};
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error::New(errno_text("socket"))};
  const sockaddr_un a = address_of(path);
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  const int err = errno;
  ::umask(old);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    errno = bound ? errno : err;
    Error e = Error::New(errno_text("listen unix " + path));
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    return {-1, e};
  }
  return {fd, {}};
}

awaitable<std::optional<HTTPResponse>> answer(const ControlRouter* router, HTTPStream& stream, const HTTPRequest& req) {
  if (!ControlRouter::Handles(req.target())) co_return ErrorAnswer(http::status::not_found, "no such API");
  const RequestContext context{.private_socket = true};
  co_return co_await router->Route(stream, req, context);
}

// The handler is a plain lambda that returns the coroutine of a function: GCC 12
// destroys the captures of a coroutine lambda twice.
awaitable<void> serve(HTTPStream stream, std::shared_ptr<const ControlRouter> router) {
  const ControlRouter* r = router.get();
  co_await ServeHTTPRequests(std::move(stream), HTTPLimits{},
                             [r](HTTPStream& s, const HTTPRequest& req) { return answer(r, s, req); });
}

}  // namespace

common::Result<std::string> ControlSocketDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return {std::string(runtime) + "/quillmoth", {}};
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  }
  if (h.empty()) return {"", Error::New("no home directory")};
  return {h + "/.quillmoth/run", {}};
}

bool ServeControlSocket(const Executor& ex, std::shared_ptr<const ControlRouter> router) {
  // Without the socket `status` and `reload` do not see this process: worth a line
  // whatever the log level.
  const auto warn = [](const std::string& why) {
    common::Logf("Warning: no control socket (quillmoth status and reload will not see this process): %s", why);
  };
  auto [dir, derr] = ControlSocketDir();
  if (!derr && !std::getenv("XDG_RUNTIME_DIR")) {
    derr = private_dir(dir.substr(0, dir.rfind('/')));  // ~/.quillmoth
  }
  if (!derr) derr = private_dir(dir);
  const std::string path = dir + "/" + std::to_string(::getpid()) + ".sock";
  auto [fd, err] = derr ? common::Result<int>{-1, derr} : listen_at(path);
  if (err) {
    warn(err.text());
    return false;
  }
  auto acceptor = std::make_shared<Local::acceptor>(ex);
  ErrorCode ec;
  acceptor->assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    warn(ec.message());
    return false;
  }
  std::memcpy(own_socket, path.c_str(), path.size() + 1);  // fits: listen_at checked
  common::SetExitHook(remove_own_socket);
  remove_socket_on_sigterm();
  common::Spawn(ex, AcceptHTTPConnections(std::move(acceptor), kMaxConnections, [router](HTTPStream stream) {
                  return serve(std::move(stream), router);
                }));
  return true;
}

std::vector<std::string> LiveControlSockets(const std::string& dir) {
  std::vector<std::string> live;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return live;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= 5 || !name.ends_with(".sock")) continue;
    const std::string path = dir + "/" + name;
    if (!is_our_socket(path)) continue;
    switch (probe(path)) {
      case Probe::Live:
        live.push_back(path);
        break;
      case Probe::Stale:
        ::unlink(path.c_str());
        break;
      case Probe::Unknown:
        break;
    }
  }
  ::closedir(d);
  std::sort(live.begin(), live.end());
  return live;
}

}  // namespace quillmoth::app
