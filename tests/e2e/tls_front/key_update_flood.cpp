// Measures what a server that floods the client with key updates asking for an answer,
// and reads nothing, costs the client's TLS socket: an OpenSSL server thread sends N
// requested KeyUpdates (then a close_notify) to a TlsSocket that reads until the end;
// prints the process's peak resident memory and the time taken.
//   qm_key_update_flood [N]   (default 500000)
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "net/tls.hpp"
#include "net/tls_socket.hpp"
#include "unit/ws/test_certificate.hpp"

using namespace quillmoth;

namespace {
std::string peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return "?";
}
}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::stol(argv[1]) : 500000;
  asio::io_context io;
  net::Tcp::acceptor acceptor(io, net::Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  net::Tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const int server_fd = server.release();

  auto [server_ctx, err] = net::MakeServerContext(net::server_pair());
  if (err) return 2;
  SSL_CTX_set_min_proto_version(server_ctx->native_handle(), TLS1_3_VERSION);
  std::thread peer([&, ctx = server_ctx] {
    SSL* ssl = SSL_new(ctx->native_handle());
    SSL_set_fd(ssl, server_fd);
    if (SSL_accept(ssl) != 1) return;
    for (long i = 0; i < n; i++) {
      if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) {
        std::fprintf(stderr, "server: key update %ld failed\n", i);
        break;
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(server_fd);  // (a client's answers still on their way then fail)
  });

  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  net::TlsSocket::PrepareContext(client_ctx.native_handle());
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  net::TlsSocket tls(std::move(client), client_ctx.native_handle());
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(64 * 1024);
  ErrorCode end;
  std::function<void(ErrorCode, size_t)> on_read = [&](ErrorCode ec, size_t) {
    if (ec) {
      end = ec;
      return;
    }
    tls.async_read_some(asio::buffer(buf), on_read);
  };
  tls.async_handshake([&](ErrorCode ec) {
    if (ec) {
      end = ec;
      return;
    }
    tls.async_read_some(asio::buffer(buf), on_read);
  });
  io.run();
  peer.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld requested key updates: records ours %s, end \"%s\", %.2f s, peak RSS%s\n", n,
              tls.OwnRecords() ? "yes" : "no", end.message().c_str(), took, peak_rss().c_str());
  return 0;
}
