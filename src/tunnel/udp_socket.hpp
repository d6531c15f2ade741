#pragma once
// Datagram sockets on the loop: address texts, resolving, and one datagram in or out.
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace quillmoth::tunnel {

using Udp = asio::ip::udp;

// "host:port" as Go prints a UDP address: IPv6 in brackets, IPv4-mapped as IPv4.
std::string UDPAddrText(const Udp::endpoint& ep);
// Parses or resolves "host:port" as UDP; the first address.
awaitable<std::pair<Udp::endpoint, common::Error>> ResolveUDP(std::string_view hostport);

struct RecvResult {
  size_t n = 0;
  bool timed_out = false;
  common::Error err;
};
// Receives one datagram, cut to `buf` when longer, waiting until `deadline` at most.
// The socket must be in non-blocking mode.
awaitable<RecvResult> RecvDatagram(Udp::socket& s, std::span<uint8_t> buf, Udp::endpoint* from,
                                   std::chrono::steady_clock::time_point deadline);
// Sends one datagram (to `to`, or to the connected peer when null).
awaitable<common::Error> SendDatagram(Udp::socket& s, std::span<const uint8_t> data, const Udp::endpoint* to);

}  // namespace quillmoth::tunnel
