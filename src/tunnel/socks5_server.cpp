/*
 * Runs one SOCKS5 session on a byte stream: method negotiation, request, dial, reply, then a
 * two-way pipe to the target. ServeConn drives these steps in order, with send_reply encoding the
 * answers and reply_for choosing the code for a failed dial. Notes about the session go to
 * standard output when a diagnostics logger was given.
 */
#include "tunnel/socks5_server.hpp"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <ctime>

#include "common/error_text.hpp"
#include "net/pipe.hpp"
#include "net/tcp_stream.hpp"
#include "tunnel/target_dial.hpp"

namespace quillmoth::tunnel {
namespace {

using common::Error;

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

awaitable<Error> send_reply(common::ByteStream& s, uint8_t code, const std::string& bound = {}) {
  std::vector<uint8_t> out = {5, code, 0};
  ErrorCode ec;
  std::string host, port;
  asio::ip::address addr;
  if (!bound.empty() && net::SplitHostPort(bound, host, port)) addr = asio::ip::make_address(host, ec);
  if (bound.empty() || ec) addr = asio::ip::address_v4();
  if (addr.is_v4()) {
    out.push_back(1);
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  int p = port.empty() ? 0 : std::atoi(port.c_str());
  // High byte first: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
  auto w = co_await s.Write(out);
  co_return w.err;
}

// Codes are compared with portable conditions, so the system's own values match too. A time-out
// has no reply code of its own and is told as host unreachable; whatever fits nothing here is a
// general failure.
uint8_t reply_for(const Error& err) {
  const auto code = err.code();
  if (code == std::errc::connection_refused) return kConnectionRefused;
  if (code == std::errc::network_unreachable) return kNetworkUnreachable;
  if (code == std::errc::host_unreachable || code == std::errc::timed_out) return kHostUnreachable;
  // A name that does not resolve (the resolver's own error categories).
  if (code.category() == asio::error::get_netdb_category() || code.category() == asio::error::get_addrinfo_category()) {
    return kHostUnreachable;
  }
  return kGeneralFailure;
}

}  // namespace

void Socks5Server::note(const std::string& text) const {
  if (!diag_) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[40];
  // strftime returns the length without the terminator. The prefix takes 27 characters for a
  // four-digit year, which fits the 40 bytes.
  size_t n = std::strftime(head, sizeof head, "[socks]%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(head, n);
  line += text;
  line += '\n';
  // The line goes out in one call, newline included. The result is dropped because a failed note
  // must not end the session.
  ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

awaitable<Error> Socks5Server::ServeConn(common::StreamPtr conn, std::function<void()> connected) {
  common::ByteStream& s = *conn;
  uint8_t head[2];
  if (Error e = co_await common::ReadFull(s, head)) co_return e;
  if (head[0] != 5) {
    note("unsupported SOCKS version " + std::to_string(head[0]));
    co_return Error::New("socks: unsupported version " + std::to_string(head[0]));
  }
  std::vector<uint8_t> methods(head[1]);
  if (Error e = co_await common::ReadFull(s, methods)) co_return e;
  const bool no_auth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  // Method 0 is no authentication; 0xff tells the client that none of its methods will do, and is
  // sent before the session ends.
  const uint8_t choice[2] = {5, static_cast<uint8_t>(no_auth ? 0 : 0xff)};
  if (auto w = co_await s.Write(choice); w.err) co_return w.err;
  if (!no_auth) co_return Error::New("socks: no supported authentication method");

  uint8_t req[4];
  if (Error e = co_await common::ReadFull(s, req)) co_return e;
  if (req[0] != 5) co_return Error::New("socks: unsupported version " + std::to_string(req[0]));
  std::string host;
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    if (Error e = co_await common::ReadFull(s, b)) co_return e;
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    if (Error e = co_await common::ReadFull(s, b)) co_return e;
    // The brackets keep the address's colons apart from the port's, as in "[::1]:80".
    host = "[" + asio::ip::address_v6(b).to_string() + "]";
  } else if (req[3] == 3) {
    uint8_t len;
    if (Error e = co_await common::ReadFull(s, {&len, 1})) co_return e;
    // The length is a single byte, so a name has at most 255 characters.
    std::string name(len, '\0');
    if (Error e = co_await common::ReadFull(s, {reinterpret_cast<uint8_t*>(name.data()), name.size()})) co_return e;
    host = name;
  } else {
    co_await send_reply(s, kAddressNotSupported);
    co_return Error::New("socks: unsupported address type " + std::to_string(req[3]));
  }
  uint8_t portb[2];
  if (Error e = co_await common::ReadFull(s, portb)) co_return e;
  // The port arrives high byte first: 0x01, 0xBB gives 256 + 187 = 443.
  const std::string target = host + ":" + std::to_string((portb[0] << 8) | portb[1]);
  // Checked only after address and port were read, so that the note can name the target.
  if (req[1] != 1) {
    co_await send_reply(s, kCommandNotSupported);
    note("unsupported command " + std::to_string(req[1]) + " for " + target);
    co_return Error::New("socks: unsupported command " + std::to_string(req[1]));
  }
  common::Deadline deadline(co_await asio::this_coro::executor, kTargetDialLimit);
  auto [out, dial_err] = co_await net::DialTCP(deadline.context(), target);
  // This also disarms the deadline, which would otherwise still be running while the pipe below
  // carries data.
  Error err = TargetDialError(deadline, dial_err, target);
  if (err) {
    note("failed to connect to " + target + ": " + err.text());
    co_await send_reply(s, reply_for(err));
    co_return err;
  }
  // The success reply must precede the pipe, since the client takes the first bytes it receives as
  // the reply and what follows as the target's data.
  if (Error e = co_await send_reply(s, kSucceeded, out->LocalAddr())) co_return e;
  note("connected to " + target);
  if (connected) connected();
  co_await net::Pipe(s, *out);
  co_return Error{};
}

}  // namespace quillmoth::tunnel
