// Netlink announcements of addresses and routes: only real changes are reported.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "net/network_changes.hpp"

using quillmoth::net::NetworkChange;
using quillmoth::net::NetworkState;

namespace {

// Builds one netlink message: header, fixed part, attributes.
class Message {
 public:
  template <typename Fixed>
  Message(uint16_t type, const Fixed& fixed) : type_(type) {
    put(&fixed, sizeof fixed);
  }
  Message& attr(uint16_t type, std::vector<uint8_t> value) {
    rtattr a{};
    a.rta_len = static_cast<uint16_t>(sizeof a + value.size());
    a.rta_type = type;
    put(&a, sizeof a);
    put(value.data(), value.size());
    return *this;
  }
  Message& attr32(uint16_t type, uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return attr(type, b);
  }
  // Appends the message to a datagram.
  void to(std::vector<uint8_t>& datagram) const {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body_.size());
    h.nlmsg_type = type_;
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    datagram.insert(datagram.end(), p, p + sizeof h);
    datagram.insert(datagram.end(), body_.begin(), body_.end());
  }

 private:
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
    body_.resize((body_.size() + 3) & ~size_t{3});
  }
  uint16_t type_;
  std::vector<uint8_t> body_;
};

std::vector<uint8_t> datagram(std::initializer_list<Message> messages) {
  std::vector<uint8_t> d;
  for (const auto& m : messages) m.to(d);
  return d;
}

Message address(uint16_t type, int index, std::vector<uint8_t> ip) {
  ifaddrmsg m{};
  m.ifa_family = ip.size() == 4 ? AF_INET : AF_INET6;
  m.ifa_prefixlen = 24;
  m.ifa_index = static_cast<uint32_t>(index);
  Message msg(type, m);
  msg.attr(IFA_LOCAL, ip);
  return msg;
}

Message route(uint16_t type, uint8_t table, uint8_t dst_len, int oif, std::vector<uint8_t> gateway = {}) {
  rtmsg m{};
  m.rtm_family = AF_INET;
  m.rtm_dst_len = dst_len;
  m.rtm_table = table;
  m.rtm_type = RTN_UNICAST;
  Message msg(type, m);
  msg.attr32(RTA_OIF, static_cast<uint32_t>(oif));
  if (dst_len > 0) msg.attr(RTA_DST, {10, 0, 0, 0});
  if (!gateway.empty()) msg.attr(RTA_GATEWAY, gateway);
  return msg;
}

std::vector<std::string> described(const std::vector<NetworkChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.Describe());
  return out;
}

std::string names(int index) { return index == 2 ? "wlan0" : index == 3 ? "eth0" : ""; }

}  // namespace

TEST(NetworkState, ReportsRealChangesOnly) {
  NetworkState state(names);
  state.Learn(datagram({address(RTM_NEWADDR, 2, {192, 168, 1, 5}), route(RTM_NEWROUTE, RT_TABLE_MAIN, 0, 2, {192, 168, 1, 1})}));
  using V = std::vector<std::string>;
  // Announced again (an IPv6 lifetime refresh does this): not a change.
  EXPECT_EQ(described(state.Apply(datagram({address(RTM_NEWADDR, 2, {192, 168, 1, 5})}))), V{});
  // A new address, and the local-table route the kernel adds with it (not a change).
  EXPECT_EQ(described(state.Apply(datagram({address(RTM_NEWADDR, 2, {192, 168, 1, 6}),
                                            route(RTM_NEWROUTE, RT_TABLE_LOCAL, 32, 2)}))),
            V{"wlan0 address"});
  // The default route moves to another interface: removed and added, both reported.
  EXPECT_EQ(described(state.Apply(datagram({route(RTM_DELROUTE, RT_TABLE_MAIN, 0, 2, {192, 168, 1, 1}),
                                            route(RTM_NEWROUTE, RT_TABLE_MAIN, 0, 3, {10, 0, 0, 1})}))),
            (V{"default route", "default route"}));
  EXPECT_EQ(described(state.Apply(datagram({route(RTM_NEWROUTE, RT_TABLE_MAIN, 8, 3)}))), V{"eth0 route"});
  // Removing what was never there is no change; removing what was is one.
  EXPECT_EQ(described(state.Apply(datagram({address(RTM_DELADDR, 3, {10, 9, 9, 9})}))), V{});
  const auto gone = state.Apply(datagram({address(RTM_DELADDR, 2, {192, 168, 1, 5})}));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].kind, NetworkChange::Kind::AddressRemoved);
  EXPECT_EQ(gone[0].Describe(), "wlan0 address");
  // An interface that no longer exists is named by its index.
  EXPECT_EQ(described(state.Apply(datagram({address(RTM_NEWADDR, 7, {10, 1, 1, 1})}))), V{"interface 7 address"});
}

TEST(NetworkState, TruncatedOrHostileDatagrams) {
  NetworkState state(names);
  std::vector<uint8_t> d = datagram({address(RTM_NEWADDR, 2, {192, 168, 1, 5})});
  // Every truncation is read safely; none yields more than the one change.
  for (size_t n = 0; n <= d.size(); ++n) {
    NetworkState fresh(names);
    EXPECT_LE(fresh.Apply({d.data(), n}).size(), 1u) << n;
  }
  // A header claiming more than the datagram holds stops the reading.
  std::vector<uint8_t> lying = d;
  lying[0] = 0xff;
  lying[1] = 0xff;
  EXPECT_TRUE(state.Apply(lying).empty());
  // An attribute whose length runs past the message is ignored, not read beyond it.
  std::vector<uint8_t> bad_attr = d;
  bad_attr[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xf0;
  EXPECT_LE(state.Apply(bad_attr).size(), 1u);
}

TEST(NetworkWatch, OpensAndLearnsThisMachine) {
  boost::asio::io_context io;
  auto [watch, err] = quillmoth::net::NetworkWatch::Open(io.get_executor());
  if (err) GTEST_SKIP() << "no netlink here: " << err.text();
  watch->Close();
}
