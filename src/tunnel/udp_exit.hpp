#pragma once
// The exit side of UDP through the tunnel: datagram records read from a channel are
// sent to one UDP target, one socket per sender; answers go back as records.
#include <memory>
#include <string>

#include "common/logger.hpp"
#include "ssh/client.hpp"

namespace quillmoth::tunnel {

// At most this many senders per channel have a socket (which also reads the answers);
// a new sender beyond them takes the socket place of the one heard from least recently.
inline constexpr size_t kMaxUDPConns = 100;

// Serves `ch` until its record stream ends ("EOF") or fails; every socket it opened is
// closed on the way out.
awaitable<common::Error> handleUDP(const common::Logger& l, std::shared_ptr<ssh::Channel> ch, const std::string& address);

}  // namespace quillmoth::tunnel
