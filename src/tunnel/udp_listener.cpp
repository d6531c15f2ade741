#include "tunnel/udp_listener.hpp"

namespace quillmoth::tunnel {

// Local UDP listeners arrive with the datagram record stream; until then a udp remote
// fails to start with a clear reason.
awaitable<std::pair<std::shared_ptr<UDPListener>, common::Error>> listenUDP(const common::Logger& logger,
                                                                              std::shared_ptr<SSHTunnel>,
                                                                              settings::RemotePtr) {
  co_return std::make_pair(nullptr, logger.Errorf("listen: udp listeners are not available in this build"));
}

}  // namespace quillmoth::tunnel
