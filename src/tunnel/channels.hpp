#pragma once
// Channels the server opens: each names its target in the channel's extra data
// ("host:port", "host:port/tls", "host:port/udp" or "socks"); the handler accepts or
// refuses, dials the target and joins it to the channel.
#include <memory>

#include "ssh/client.hpp"

namespace quillmoth::tunnel {

class Tunnel;

awaitable<void> handleSSHChannel(std::shared_ptr<Tunnel> t, std::shared_ptr<ssh::NewChannel> req);

}  // namespace quillmoth::tunnel
