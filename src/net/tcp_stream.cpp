/*
 * Opens TCP connections and carries stream reads and writes over Asio sockets. A dial splits the
 * address, resolves the host unless it is numeric, connects, and hands the socket to a TcpStream,
 * which owns it from then on. Cancelling the context interrupts the lookup or the connect. Once
 * Close has run, reads, writes and further closes answer ErrClosed.
 */
#include "net/tcp_stream.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <optional>

#include "net/io_error.hpp"

namespace quillmoth::net {

using namespace common;  // errors and contexts of the core
namespace {

std::string endpoint_or_empty(const Tcp::socket& s, bool local) {
  ErrorCode ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace

std::string LocalText(const Tcp::socket& s) { return endpoint_or_empty(s, true); }
std::string RemoteText(const Tcp::socket& s) { return endpoint_or_empty(s, false); }

std::string EndpointText(const Tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// "[::1]:443" gives "::1" and "443". The port is not checked here: "host:" succeeds with an empty
// one. On false, both outputs keep their old values.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  // For "::1" the last colon is at 1 and another stands before it, so where the host ends is
  // ambiguous.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // unbracketed IPv6
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

void SetNoDelay(Tcp::socket& s) {
  ErrorCode ec;
  s.set_option(Tcp::no_delay(true), ec);
}

TcpStream::TcpStream(Tcp::socket socket) : socket_(std::move(socket)) {
  SetNoDelay(socket_);
}

TcpStream::~TcpStream() {
  ErrorCode ec;
  socket_.close(ec);
}

awaitable<IoResult> TcpStream::Read(std::span<uint8_t> buf) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  if (buf.empty()) co_return IoResult{};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUse);
  // Close may run while the read is suspended; the aborted operation is then reported as
  // ErrClosed, not as a socket error.
  if (closed_) co_return IoResult{n, ErrClosed()};
  co_return IoResult{n, ec ? IoError(ec, "read") : Error{}};
}

awaitable<IoResult> TcpStream::Write(std::span<const uint8_t> data) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  // async_write goes on until all the data is sent or an error occurs, so n falls short only with
  // an error.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUse);
  if (closed_) co_return IoResult{n, ErrClosed()};
  co_return IoResult{n, ec ? IoError(ec, "write") : Error{}};
}

awaitable<IoResult> TcpStream::WriteAll(std::span<const std::span<const uint8_t>> pieces) {
  if (closed_) co_return IoResult{0, ErrClosed()};
  // Only pointers and sizes are gathered, so the pieces go out in one composed write without being
  // joined; their memory must stay valid until it ends.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (auto piece : pieces) buffers.emplace_back(piece.data(), piece.size());
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kUse);
  if (closed_) co_return IoResult{n, ErrClosed()};
  co_return IoResult{n, ec ? IoError(ec, "write") : Error{}};
}

Error TcpStream::Close() {
  if (closed_) return ErrClosed();
  // Set before the socket is touched, so operations resumed by the close see it.
  closed_ = true;
  ErrorCode ec;
  socket_.shutdown(Tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  return {};
}

Error TcpStream::CloseWrite() {
  if (closed_) return ErrClosed();
  ErrorCode ec;
  // Ends only the sending side: the peer reads EOF after the data already sent, and Read still
  // works because closed_ stays false.
  socket_.shutdown(Tcp::socket::shutdown_send, ec);
  return ec ? IoError(ec, "shutdown") : Error{};
}

namespace {

std::optional<Tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  uint16_t number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole port must be a number up to 65535: "443x" stops early and "70000" overflows. Such
  // ports, and names like "https", are left to the resolver.
  if (ec || perr != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return Tcp::endpoint(addr, number);
}

}  // namespace

awaitable<Result<std::unique_ptr<TcpStream>>> DialTCP(const Context& ctx, std::string_view hostport) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    co_return Result<std::unique_ptr<TcpStream>>{nullptr, Error::New("dial tcp " + std::string(hostport) + ": missing port in address")};
  }
  // An address given as numbers needs no lookup: the resolver runs on a thread of its
  // own, and the hand-over there and back costs every new connection time.
  Tcp::resolver::results_type results;
  if (auto numeric = NumericEndpoint(host, port)) {
    results = Tcp::resolver::results_type::create(*numeric, host, port);
  } else {
    Tcp::resolver resolver(ex);
    // Declared after the resolver it refers to, so it is destroyed first.
    auto reg = ctx.on_cancel([&resolver] { resolver.cancel(); });
    auto [rec, found] = co_await resolver.async_resolve(host, port, kUse);
    if (rec) {
      co_return Result<std::unique_ptr<TcpStream>>{nullptr, Error::FromCode(rec, "dial tcp " + std::string(hostport) + ": lookup " + host + ": " + ErrorCodeText(rec))};
    }
    results = std::move(found);
  }
  // The numeric path has not looked at ctx yet, and a cancellation may also come just as the
  // lookup finishes.
  if (ctx.done()) co_return Result<std::unique_ptr<TcpStream>>{nullptr, Error::New("dial tcp " + std::string(hostport) + ": operation was canceled")};
  Tcp::socket sock(ex);
  // Closing the socket aborts a pending connect, which then returns through cec.
  auto reg2 = ctx.on_cancel([&sock] {
    ErrorCode ignored;
    sock.close(ignored);
  });
  auto [cec, ep] = co_await asio::async_connect(sock, results, kUse);
  if (cec) {
    co_return Result<std::unique_ptr<TcpStream>>{nullptr, Error::FromCode(cec, "dial tcp " + std::string(hostport) + ": connect: " + ErrorCodeText(cec))};
  }
  // The callback refers to the local sock, so it is dropped before the socket moves into the
  // stream.
  reg2.reset();
  co_return Result<std::unique_ptr<TcpStream>>{std::make_unique<TcpStream>(std::move(sock)), {}};
}

}  // namespace quillmoth::net
