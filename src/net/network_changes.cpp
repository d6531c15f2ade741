/*
 * Follows address and route changes on Linux through rtnetlink and reports those that alter a
 * remembered set. Open subscribes one socket, then fills the state from two dumps on a second,
 * short-lived one; Next waits on the first socket and applies what arrives there. Both paths run
 * through the same parser, which turns an address or main-table route into a byte key, so a
 * message counts as a change only when its key enters or leaves a set.
 */
#include "net/network_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

namespace quillmoth::net {
namespace {

constexpr uint32_t kGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// Copies a struct out of a message without trusting its alignment.
template <typename T>
bool read_at(std::span<const uint8_t> bytes, size_t offset, T& out) {
  // The offset is checked first so that the subtraction cannot wrap. An offset past the end, which
  // rounding up the last length can give, simply ends the caller's loop.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// Netlink pads messages and attributes to 4 bytes: a length of 13 advances by 16, and 16 stays 16.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Calls fn(type, payload) for every attribute in `attrs`.
template <typename Fn>
void each_attribute(std::span<const uint8_t> attrs, Fn fn) {
  size_t at = 0;
  rtattr a{};
  // rta_len includes the attribute's own header. Without the lower bound a length of 0 would loop
  // forever and the payload size would wrap; the upper bound keeps the payload inside attrs.
  while (read_at(attrs, at, a) && a.rta_len >= sizeof(rtattr) && a.rta_len <= attrs.size() - at) {
    fn(a.rta_type, attrs.subspan(at + sizeof(rtattr), a.rta_len - sizeof(rtattr)));
    at += align4(a.rta_len);
  }
}

void append(std::vector<uint8_t>& key, std::span<const uint8_t> bytes) { key.insert(key.end(), bytes.begin(), bytes.end()); }

template <typename T>
void append_value(std::vector<uint8_t>& key, const T& v) {
  append(key, {reinterpret_cast<const uint8_t*>(&v), sizeof v});
}

}  // namespace

std::string NetworkChange::Describe() const {
  if (default_route) return "default route";
  if (interface.empty()) return "routes";
  return interface + (kind == Kind::RouteChanged ? " route" : " address");
}

std::string InterfaceName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return {};
  return buf;
}

NetworkState::NetworkState(std::function<std::string(int)> name_of) : nameOf_(std::move(name_of)) {}

// The lookup can come back empty, for instance when the interface is already gone; index 7 then
// reads "interface 7".
std::string NetworkState::name(int index) const {
  std::string n = nameOf_ ? nameOf_(index) : std::string();
  return n.empty() ? "interface " + std::to_string(index) : n;
}

void NetworkState::Learn(std::span<const uint8_t> datagram) { take(datagram, false); }

std::vector<NetworkChange> NetworkState::Apply(std::span<const uint8_t> datagram) { return take(datagram, true); }

// Updates the sets whether or not `report` is set; the flag only decides if a change is listed,
// which lets Learn build the baseline silently.
std::vector<NetworkChange> NetworkState::take(std::span<const uint8_t> datagram, bool report) {
  std::vector<NetworkChange> changes;
  size_t at = 0;
  nlmsghdr h{};
  while (read_at(datagram, at, h) && h.nlmsg_len >= sizeof(nlmsghdr) && h.nlmsg_len <= datagram.size() - at) {
    const std::span<const uint8_t> body = datagram.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Advanced before the body is examined, so each `continue` below moves on to the next message.
    at += align4(h.nlmsg_len);
    const bool added = h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_NEWROUTE;
    if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
      ifaddrmsg m{};
      if (!read_at(body, 0, m)) continue;
      std::vector<uint8_t> key{'A', m.ifa_family, m.ifa_prefixlen};
      append_value(key, m.ifa_index);
      std::span<const uint8_t> local, address;
      each_attribute(body.subspan(std::min(body.size(), NLMSG_ALIGN(sizeof m))), [&](unsigned type, std::span<const uint8_t> v) {
        if (type == IFA_LOCAL) local = v;
        if (type == IFA_ADDRESS) address = v;
      });
      // On a point-to-point IPv4 link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
      // address, so the local one wins when present.
      append(key, local.empty() ? address : local);
      // Inserting a known key or erasing an unknown one counts as no change, so a repeated
      // announcement, such as a refreshed IPv6 lifetime, stays quiet.
      const bool changed = added ? addresses_.insert(key).second : addresses_.erase(key) > 0;
      if (changed && report) {
        changes.push_back({added ? NetworkChange::Kind::AddressAdded : NetworkChange::Kind::AddressRemoved,
                           name(static_cast<int>(m.ifa_index)), false});
      }
    } else if (h.nlmsg_type == RTM_NEWROUTE || h.nlmsg_type == RTM_DELROUTE) {
      rtmsg m{};
      if (!read_at(body, 0, m)) continue;
      uint32_t table = m.rtm_table, oif = 0, priority = 0;
      std::span<const uint8_t> dst, gateway;
      each_attribute(body.subspan(std::min(body.size(), NLMSG_ALIGN(sizeof m))), [&](unsigned type, std::span<const uint8_t> v) {
        // rtm_table is a single byte; RTA_TABLE carries the full 32-bit id and replaces it.
        if (type == RTA_TABLE && v.size() >= 4) std::memcpy(&table, v.data(), 4);
        if (type == RTA_OIF && v.size() >= 4) std::memcpy(&oif, v.data(), 4);
        if (type == RTA_PRIORITY && v.size() >= 4) std::memcpy(&priority, v.data(), 4);
        if (type == RTA_DST) dst = v;
        if (type == RTA_GATEWAY) gateway = v;
      });
      // The local and broadcast tables follow every address; cached clones are not routes.
      if (table != RT_TABLE_MAIN || m.rtm_type != RTN_UNICAST || (m.rtm_flags & RTM_F_CLONED) != 0) continue;
      // Routes to one destination that differ in interface, priority or gateway are separate
      // entries. Absent attributes leave zeros or no bytes.
      std::vector<uint8_t> key{'R', m.rtm_family, m.rtm_dst_len};
      append_value(key, oif);
      append_value(key, priority);
      append(key, dst);
      key.push_back('/');
      append(key, gateway);
      const bool changed = added ? routes_.insert(key).second : routes_.erase(key) > 0;
      if (changed && report) {
        // A route without RTA_OIF, such as a multipath one, gets an empty name, which Describe
        // shows as "routes". Prefix length 0 matches every destination, hence the default route.
        changes.push_back({NetworkChange::Kind::RouteChanged, oif ? name(static_cast<int>(oif)) : std::string(),
                           m.rtm_dst_len == 0});
      }
    }
  }
  return changes;
}

namespace {

int open_socket(uint32_t groups, bool nonblocking) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Error errno_error(const char* what) { return Error::FromCode(std::error_code(errno, std::system_category()), std::string(what) + ": " + std::strerror(errno)); }

// Asks for every address (RTM_GETADDR) or route (RTM_GETROUTE) and feeds the answer to
// `state`. A blocking exchange with the kernel on a socket of its own, bounded by a
// receive time-out.
Error dump(int fd, uint16_t type, NetworkState& state) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = type;
  req.g.rtgen_family = AF_UNSPEC;
  if (::send(fd, &req, sizeof req, 0) < 0) return errno_error("netlink dump");
  std::vector<uint8_t> buf(64 * 1024);
  // The answer can span many datagrams, with NLMSG_DONE marking its end.
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return errno_error("netlink dump");
    const std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    state.Learn(got);
    nlmsghdr h{};
    for (size_t at = 0; read_at(got, at, h) && h.nlmsg_len >= sizeof h; at += align4(h.nlmsg_len)) {
      if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) return {};
    }
  }
}

}  // namespace

// The descriptor owns the subscribed socket and closes it when destroyed, so Open's later early
// returns release it too.
struct NetworkWatch::Impl {
  asio::posix::stream_descriptor socket;
  NetworkState state{InterfaceName};
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
  explicit Impl(const Executor& ex, int fd) : socket(ex, fd) {}
};

NetworkWatch::NetworkWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkWatch::~NetworkWatch() = default;

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Open(const Executor& ex) {
  // Subscribed first, so that nothing that changes during the dumps goes unseen.
  const int fd = open_socket(kGroups, true);
  if (fd < 0) return {nullptr, errno_error("netlink socket")};
  auto impl = std::make_unique<Impl>(ex, fd);
  // Blocking and in no group, so the dumps read only their own answers while announcements queue
  // on the first socket for Next. An addition the dump already showed then changes nothing.
  const int dfd = open_socket(0, false);
  if (dfd < 0) return {nullptr, errno_error("netlink socket")};
  // Two seconds for each recv, not for the whole dump.
  timeval limit{2, 0};
  ::setsockopt(dfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Error err = dump(dfd, RTM_GETADDR, impl->state);
  if (!err) err = dump(dfd, RTM_GETROUTE, impl->state);
  ::close(dfd);
  if (err) return {nullptr, err};
  return {std::unique_ptr<NetworkWatch>(new NetworkWatch(std::move(impl))), {}};
}

// Completes only with at least one change or an error; a wakeup whose messages leave the sets as
// they were goes back to waiting.
awaitable<Result<std::vector<NetworkChange>>> NetworkWatch::Next() {
  Impl& s = *impl_;
  for (;;) {
    auto [ec] = co_await s.socket.async_wait(asio::posix::stream_descriptor::wait_read, kUse);
    if (ec) co_return Result<std::vector<NetworkChange>>{{}, Error::New("network watch: " + ec.message())};
    std::vector<NetworkChange> changes;
    for (;;) {
      // Reads until the socket is empty, so a burst, such as an address and its routes, comes back
      // as one list.
      const ssize_t n = ::recv(s.socket.native_handle(), s.buf.data(), s.buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == ENOBUFS) {
        // Announcements were dropped: what changed is unknown, but something did.
        changes.push_back({NetworkChange::Kind::RouteChanged, {}, false});
        continue;
      }
      if (n <= 0) break;
      auto more = s.state.Apply({s.buf.data(), static_cast<size_t>(n)});
      changes.insert(changes.end(), more.begin(), more.end());
    }
    if (!changes.empty()) co_return Result<std::vector<NetworkChange>>{std::move(changes), {}};
  }
}

// A wait pending in Next completes with an error, which Next hands to its caller.
void NetworkWatch::Close() {
  ErrorCode ec;
  impl_->socket.close(ec);
}

}  // namespace quillmoth::net
