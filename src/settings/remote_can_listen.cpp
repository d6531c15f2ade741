// Whether a remote's local side can be bound now: a trial bind, released at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/asio.hpp"
#include "net/tcp_stream.hpp"
#include "settings/remote.hpp"

namespace quillmoth::settings {

// Binds the first address the local host resolves to, and for tcp and tls also listens on it. The
// calls are synchronous, so the caller's thread blocks during the lookup, and the socket closes
// when it goes out of scope on return. A protocol other than tcp, tls or udp gives false.
bool Remote::CanListen() const {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  std::string host, port;
  if (!net::SplitHostPort(Local(), host, port)) return false;
  // The resolver wants an IPv6 address without the brackets that a remote's text carries.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  quillmoth::ErrorCode ec;
  if (LocalProto == "tcp" || LocalProto == "tls") {
    ip::tcp::resolver res(io);
    auto eps = res.resolve(host, port, ec);
    if (ec || eps.empty()) return false;
    ip::tcp::acceptor acc(io);
    auto ep = eps.begin()->endpoint();
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    // An error here is overwritten by the bind that follows, so only the bind decides.
    acc.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return false;
    acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    return !ec;
  }
  if (LocalProto == "udp") {
    ip::udp::resolver res(io);
    auto eps = res.resolve(host, port, ec);
    if (ec || eps.empty()) return false;
    ip::udp::socket sock(io);
    auto ep = eps.begin()->endpoint();
    sock.open(ep.protocol(), ec);
    if (ec) return false;
    sock.bind(ep, ec);
    return !ec;
  }
  return false;
}

}  // namespace quillmoth::settings
