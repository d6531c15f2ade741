// The SOCKS5 client side (RFC 1928, RFC 1929) used as the network dial of the
// WebSocket connection.
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "common/error_text.hpp"
#include "ws/dial.hpp"

namespace quillmoth::ws {
namespace {

using common::Error;

const char* reply_text(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

// Each answer is read for exactly its own length, so nothing the target sends after the dialogue
// is swallowed. An empty error means that the stream now leads to the target; after an error it
// may stand in the middle of the dialogue and cannot be used further.
awaitable<Error> handshake(common::ByteStream& s, const std::string& target,
                           const std::optional<std::pair<std::string, std::string>>& auth) {
  // Version 5, the number of methods, then the methods: 0 is no authentication, 2 is user name and
  // password. With `auth` set both are offered, so the proxy may still ask for none.
  std::vector<uint8_t> hello = {5, 1, 0};
  if (auth) hello = {5, 2, 0, 2};
  if (auto w = co_await s.Write(hello); w.err) co_return w.err;
  uint8_t choice[2];
  if (Error e = co_await common::ReadFull(s, choice)) co_return e;
  if (choice[0] != 5) co_return Error::New("socks: unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0xff) co_return Error::New("socks: no acceptable authentication methods");
  if (choice[1] == 2) {
    // A proxy can choose method 2 without having been offered it, hence the test for `auth`. Each
    // length goes out as one byte, so 255 is the most it can tell.
    if (!auth || auth->first.size() > 255 || auth->second.size() > 255) {
      co_return Error::New("socks: invalid username/password");
    }
    std::vector<uint8_t> req = {1, static_cast<uint8_t>(auth->first.size())};
    req.insert(req.end(), auth->first.begin(), auth->first.end());
    req.push_back(static_cast<uint8_t>(auth->second.size()));
    req.insert(req.end(), auth->second.begin(), auth->second.end());
    if (auto w = co_await s.Write(req); w.err) co_return w.err;
    uint8_t status[2];
    if (Error e = co_await common::ReadFull(s, status)) co_return e;
    if (status[1] != 0) co_return Error::New("socks: username/password authentication failed");
  } else if (choice[1] != 0) {
    co_return Error::New("socks: unsupported authentication method " + std::to_string(choice[1]));
  }

  std::string host, port;
  if (!net::SplitHostPort(target, host, port)) co_return Error::New("socks: bad address " + target);
  int portnum = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portnum);
  // `from_chars` stops at the first character that is no digit, so the comparison with the end
  // refuses `80x`; the range keeps the number within the two bytes sent below.
  if (perr != std::errc() || end != port.data() + port.size() || portnum < 0 || portnum > 65535)
    co_return Error::New("socks: bad port in address " + target);
  std::vector<uint8_t> req = {5, 1, 0};
  ErrorCode ec;
  // An error here means only that the host is a name, which goes to the proxy unresolved.
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.push_back(1);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec) {
    req.push_back(4);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) co_return Error::New("socks: FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: 443 goes out as 1, 187.
  req.push_back(static_cast<uint8_t>(portnum >> 8));
  req.push_back(static_cast<uint8_t>(portnum));
  if (auto w = co_await s.Write(req); w.err) co_return w.err;
  uint8_t head[4];
  if (Error e = co_await common::ReadFull(s, head)) co_return e;
  if (head[0] != 5) co_return Error::New("socks: unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) co_return Error::New(std::string("socks: ") + reply_text(head[1]));
  // The bound address is not used but must be read to its end, or its bytes would be taken for the
  // start of the target's data. For IPv4 that is 4 bytes and 2 of port.
  size_t rest = 0;
  if (head[3] == 1) rest = 4;
  else if (head[3] == 4) rest = 16;
  else if (head[3] == 3) {
    uint8_t len;
    if (Error e = co_await common::ReadFull(s, {&len, 1})) co_return e;
    rest = len;
  } else {
    co_return Error::New("socks: unknown address type " + std::to_string(head[3]));
  }
  std::vector<uint8_t> bound(rest + 2);
  co_return co_await common::ReadFull(s, bound);
}

}  // namespace

DialFunc SOCKS5Dialer(std::string proxy_hostport, std::optional<std::pair<std::string, std::string>> auth) {
  // The coroutine reads the proxy address and `auth` from the closure, so the `DialFunc` must
  // outlive the call.
  return [proxy_hostport, auth](const common::Context& ctx, const std::string&, const std::string& target)
             -> awaitable<TCPDialResult> {
    auto dialed = co_await net::DialTCP(ctx, proxy_hostport);
    if (dialed.err) co_return TCPDialResult{nullptr, Error::Wrap("socks connect tcp " + proxy_hostport + "->" + target + ": " + dialed.err.text(), dialed.err)};
    // The dialogue sets no time limit of its own; closing the connection on cancel is what ends
    // the wait for a silent proxy.
    auto reg = ctx.on_cancel([c = dialed.value.get()] { c->Close(); });
    if (Error e = co_await handshake(*dialed.value, target, auth)) {
      co_return TCPDialResult{nullptr, Error::Wrap("socks connect tcp " + proxy_hostport + "->" + target + ": " + e.text(), e)};
    }
    co_return dialed;
  };
}

}  // namespace quillmoth::ws
