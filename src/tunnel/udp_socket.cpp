/*
 * Moves single datagrams through non-blocking UDP sockets from coroutines, and converts between
 * endpoints and host:port text. Receiving and sending share one scheme: try the call at once, and
 * only when it would block wait for readiness and try again. Failures come back as error values,
 * with a passed deadline as an error of its own.
 */
#include "tunnel/udp_socket.hpp"

#include <charconv>

#include "common/format.hpp"
#include "net/io_error.hpp"
#include "net/tcp_stream.hpp"

namespace quillmoth::tunnel {

using common::Error;

std::string UDPAddrText(const Udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  return a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
}

awaitable<common::Result<Udp::endpoint>> ResolveUDP(std::string_view hostport) {
  std::string host, port;
  if (!net::SplitHostPort(hostport, host, port)) {
    co_return common::Result<Udp::endpoint>{Udp::endpoint(), common::Errorf("address %s: missing port in address", hostport)};
  }
  if (host.empty()) co_return common::Result<Udp::endpoint>{Udp::endpoint(), common::Errorf("address %s: missing host", hostport)};
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  unsigned p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  // A literal address with a fully numeric port up to 65535 needs no lookup; a service name, 53x
  // or 70000 goes on to the resolver.
  if (!ec && perr == std::errc() && ptr == port.data() + port.size() && p <= 65535) {
    co_return common::Result<Udp::endpoint>{Udp::endpoint(addr, static_cast<uint16_t>(p)), Error{}};
  }
  Udp::resolver r(co_await asio::this_coro::executor);
  auto [rec, res] = co_await r.async_resolve(host, port, kUse);
  if (rec || res.empty()) {
    co_return common::Result<Udp::endpoint>{Udp::endpoint(), common::Errorf("lookup %s: %s", host,
                                                             rec ? common::ErrorCodeText(rec) : std::string("no address"))};
  }
  co_return common::Result<Udp::endpoint>{res.begin()->endpoint(), Error{}};
}

const Error& ErrDeadline() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

awaitable<common::IoResult> RecvDatagram(Udp::socket& s, std::span<uint8_t> buf, Udp::endpoint* from,
                                   std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    ErrorCode ec;
    // Without MSG_TRUNC the kernel hands back the datagram cut to the buffer.
    size_t n = from ? s.receive_from(asio::buffer(buf.data(), buf.size()), *from, 0, ec)
                    : s.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
    // A cut datagram counts as success and its tail is lost. An empty datagram gives zero bytes
    // without an error, so zero does not mean end of stream.
    if (!ec || ec == asio::error::message_size) co_return common::IoResult{std::min(n, buf.size()), Error{}};
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return common::IoResult{0, net::IoError(ec, "read")};
    }
    // Checked only after a receive found nothing, so a datagram already queued is returned even
    // past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) co_return common::IoResult{0, ErrDeadline()};
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto which = co_await (s.async_wait(Udp::socket::wait_read, kUse) || timer.async_wait(kUse));
    if (which.index() == 1) co_return common::IoResult{0, ErrDeadline()};
    // Readiness is only a hint: the loop receives again, and the absolute deadline keeps repeated
    // waits from extending the limit.
    if (auto [wec] = std::get<0>(which); wec) co_return common::IoResult{0, net::IoError(wec, "read")};
  }
}

// A datagram goes out whole or not at all, so no count is checked. There is no deadline, and
// `data` and `to` must stay valid until completion, since a retry reads them again.
awaitable<Error> SendDatagram(Udp::socket& s, std::span<const uint8_t> data, const Udp::endpoint* to) {
  for (;;) {
    ErrorCode ec;
    if (to) {
      s.send_to(asio::buffer(data.data(), data.size()), *to, 0, ec);
    } else {
      s.send(asio::buffer(data.data(), data.size()), 0, ec);
    }
    if (!ec) co_return Error{};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return net::IoError(ec, "write");
    auto [wec] = co_await s.async_wait(Udp::socket::wait_write, kUse);
    if (wec) co_return net::IoError(wec, "write");
  }
}

}  // namespace quillmoth::tunnel
