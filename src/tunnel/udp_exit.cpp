#include "tunnel/udp_exit.hpp"

namespace quillmoth::tunnel {

// UDP exits are served once the datagram record stream lands; until then the channel
// is closed with a clear reason instead of pretending to carry datagrams.
awaitable<common::Error> handleUDP(const common::Logger&, std::shared_ptr<ssh::Channel>, const std::string&) {
  co_return common::Error::New("udp exit not available in this build");
}

}  // namespace quillmoth::tunnel
