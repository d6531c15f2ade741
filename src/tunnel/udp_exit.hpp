#pragma once
// The exit side of UDP through the tunnel: datagram records read from a channel are
// sent to one UDP target, one socket per sender; answers go back as records.
#include <memory>
#include <string>

#include "common/logger.hpp"
#include "ssh/client.hpp"

namespace quillmoth::tunnel {

awaitable<common::Error> handleUDP(const common::Logger& l, std::shared_ptr<ssh::Channel> ch, const std::string& address);

}  // namespace quillmoth::tunnel
