#pragma once
// A local UDP listener for a forward remote: datagrams from local senders travel as
// records on one SSH channel per listener; answers go back to the sender they name.
#include <memory>

#include "common/logger.hpp"
#include "settings/remote.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmoth::tunnel {

class UDPListener {
 public:
  virtual ~UDPListener() = default;
  virtual awaitable<common::Error> run(common::Context ctx) = 0;
};

awaitable<std::pair<std::shared_ptr<UDPListener>, common::Error>> listenUDP(const common::Logger& logger,
                                                                              std::shared_ptr<SSHTunnel> tun,
                                                                              settings::RemotePtr remote);

}  // namespace quillmoth::tunnel
