#pragma once
// What the server may ask the client to dial: only the targets of the reverse remotes
// the user configured. Anything else in a channel-open would let whoever controls
// the server reach hosts and ports of the user's network that were never published.
#include <string_view>

#include "settings/remote.hpp"

namespace quillmoth::tunnel {

class PublishedTargets {
 public:
  PublishedTargets() = default;
  explicit PublishedTargets(const settings::Remotes& remotes);

  // Whether `target` (a channel's extra data: "host:port", "host:port/tls",
  // "host:port/udp" or "socks") names a configured reverse remote: host compared
  // without regard to case, port by value, protocol tcp (the default), tls or udp.
  bool Allows(std::string_view target) const;

 private:
  settings::Remotes reverse_;
};

}  // namespace quillmoth::tunnel
