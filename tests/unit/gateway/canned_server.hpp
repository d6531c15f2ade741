#pragma once
// A loopback HTTP/1.1 server for tests: answers every request with a fixed raw
// response and keeps what it received. With a TLS context it speaks HTTPS. An empty
// response answers nothing and holds the connection until the client lets go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmoth::gateway::testing {

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
  std::string server_name;  // the TLS client's SNI
};

// A listening loopback TCP socket and its port.
inline int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

class CannedServer {
 public:
  explicit CannedServer(std::string response, SSL_CTX* tls = nullptr) : response_(std::move(response)), tls_(tls) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<ReceivedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // One accepted connection, plain or TLS.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n); }
    ssize_t write(const char* buf, size_t n) { return ssl ? SSL_write(ssl, buf, static_cast<int>(n)) : ::write(fd, buf, n); }
  };

  void serve() {
    for (int i = 0; i < 64; ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Conn conn{c};
      if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, c);
      }
      if (!conn.ssl || SSL_accept(conn.ssl) == 1) handle(conn);
      if (conn.ssl) SSL_free(conn.ssl);
      ::close(c);
    }
  }
  void handle(Conn& c) {
    std::string data;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = c.read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    ReceivedRequest r;
    r.head = data.substr(0, end + 2);
    if (c.ssl) {
      const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
      r.server_name = sni ? sni : "";
    }
    size_t want = 0;
    if (size_t p = r.head.find("Content-Length: "); p != std::string::npos) want = std::stoul(r.head.substr(p + 16));
    r.body = data.substr(end + 4);
    while (r.body.size() < want) {
      ssize_t n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    if (response_.empty()) {
      while (c.read(buf, sizeof buf) > 0) {
      }
      return;
    }
    size_t off = 0;
    while (off < response_.size()) {
      ssize_t n = c.write(response_.data() + off, response_.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

  std::string response_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
};

// A raw answer with the given status line, extra header lines and body.
inline std::string Answer(const std::string& status_line, const std::string& body, const std::string& headers = "") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers +
         "\r\n" + body;
}

}  // namespace quillmoth::gateway::testing
