#pragma once
// Why the client itself gave up on a connection whose path went dead: no reply to a
// keep-alive or to a probe after the machine resumed or its network changed, or data
// the server never acknowledged. The connection is closed with an error that carries
// the kind (for the retry decision and the metrics) and a text for people.
#include <optional>
#include <string>

#include "common/error.hpp"

namespace quillmoth::tunnel {

enum class PathLoss { KeepAlive, Resumed, NetworkChanged, SocketTimeout };

// An error whose text is `text` and whose kind PathLossOf tells.
common::Error PathLost(PathLoss kind, std::string text);
// The kind of a PathLost error (or of one that wraps it); nothing for any other error.
std::optional<PathLoss> PathLossOf(const common::Error& err);

}  // namespace quillmoth::tunnel
