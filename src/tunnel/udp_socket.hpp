#pragma once
// Datagram sockets on the loop: address texts, resolving, and one datagram in or out.
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/stream.hpp"

namespace quillmoth::tunnel {

using Udp = asio::ip::udp;

// "host:port" as Go prints a UDP address: IPv6 in brackets, IPv4-mapped as IPv4.
std::string UDPAddrText(const Udp::endpoint& ep);
// Parses or resolves "host:port" as UDP; the first address.
awaitable<common::Result<Udp::endpoint>> ResolveUDP(std::string_view hostport);

// The error of a receive that reached its deadline; its text is "i/o timeout".
const common::Error& ErrDeadline();
// Receives one datagram, cut to `buf` when longer, waiting until `deadline` at most
// (then the error is ErrDeadline()).
// The socket must be in non-blocking mode.
awaitable<common::IoResult> RecvDatagram(Udp::socket& s, std::span<uint8_t> buf, Udp::endpoint* from,
                                   std::chrono::steady_clock::time_point deadline);
// Sends one datagram (to `to`, or to the connected peer when null).
awaitable<common::Error> SendDatagram(Udp::socket& s, std::span<const uint8_t> data, const Udp::endpoint* to);

}  // namespace quillmoth::tunnel
