#pragma once
// Fixtures of the HTTPS and proxy tests: a server certificate made once per run, and a
// loopback proxy that speaks HTTP CONNECT or SOCKS5 (whichever the client starts with),
// notes the target it was asked for and relays to one fixed port whatever the target.
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.hpp"

namespace quillmoth::gateway::testing {

// A self-signed certificate for gateway.test and 127.0.0.1 (not localhost), its key, and
// a server context holding them.
struct TestCertificate {
  std::string cert_file;  // trust it through SSL_CERT_FILE
  std::string other_file;  // a certificate that signed nothing here
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server{nullptr, SSL_CTX_free};
};

inline const TestCertificate& Certificate() {
  static const TestCertificate made = [] {
    TestCertificate t;
    auto dir = std::filesystem::temp_directory_path() / ("qm-gateway-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto req = [&dir](const std::string& name, const std::string& san) {
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=" + name + " -addext subjectAltName=" + san + " -keyout " +
                              (dir / (name + ".key")).string() + " -out " + (dir / (name + ".pem")).string() +
                              " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
      return (dir / name).string();
    };
    const std::string base = req("gateway.test", "DNS:gateway.test,IP:127.0.0.1");
    t.other_file = req("other.test", "DNS:other.test") + ".pem";
    t.cert_file = base + ".pem";
    t.server.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(t.server.get(), t.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t.server.get(), (base + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("loading the test certificate failed");
    }
    return t;
  }();
  return made;
}

class FakeProxy {
 public:
  explicit FakeProxy(int backend_port) : backend_(backend_port) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  // "CONNECT host:port" or "SOCKS5 host:port", one per connection.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string target = greet(c);
      if (!target.empty()) {
        {
          std::lock_guard lock(mu_);
          asked_.push_back(target);
        }
        relay(c);
      }
      ::close(c);
    }
  }

  static bool read_exact(int fd, unsigned char* p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Reads the client's proxy request and grants it; the target asked for, or "".
  static std::string greet(int c) {
    unsigned char first;
    if (!read_exact(c, &first, 1)) return {};
    if (first == 5) {
      unsigned char n, methods[255], head[5];
      if (!read_exact(c, &n, 1) || !read_exact(c, methods, n)) return {};
      (void)!::write(c, "\x05\x00", 2);
      if (!read_exact(c, head, 5) || head[3] != 3) return {};  // a name, as the dialer sends it
      std::string host(head[4], '\0');
      unsigned char port[2];
      if (!read_exact(c, reinterpret_cast<unsigned char*>(host.data()), host.size()) || !read_exact(c, port, 2)) return {};
      (void)!::write(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
      return "SOCKS5 " + host + ":" + std::to_string(port[0] * 256 + port[1]);
    }
    std::string head(1, static_cast<char>(first));
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    if (head.find("\r\n\r\n") == std::string::npos) return {};
    static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    return head.substr(0, head.find(" HTTP/1.1"));
  }

  void relay(int c) {
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(backend_));
    if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!fds[i].revents) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
        }
      }
    }
    ::close(b);
  }

  int backend_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

}  // namespace quillmoth::gateway::testing
