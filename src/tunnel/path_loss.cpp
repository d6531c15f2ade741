/*
 * Tags an error with the kind of path loss by wrapping a fixed marker error, and later finds the
 * kind by testing the error against those markers.
 */
#include "tunnel/path_loss.hpp"

namespace quillmoth::tunnel {
namespace {

// A kind left out of this list is not found by PathLossOf.
constexpr PathLoss kKinds[] = {PathLoss::KeepAlive, PathLoss::Resumed, PathLoss::NetworkChanged, PathLoss::SocketTimeout};

// One marker per kind; a PathLost error wraps its kind's marker.
const common::Error& marker(PathLoss kind) {
  // Indexed by the enum's value, so the order must match PathLoss: NetworkChanged is 2 and takes
  // the third entry.
  static const common::Error markers[] = {
      common::Error::New("path lost: keep-alive"),
      common::Error::New("path lost: resumed"),
      common::Error::New("path lost: network changed"),
      common::Error::New("path lost: socket timeout"),
  };
  return markers[static_cast<size_t>(kind)];
}

}  // namespace

common::Error PathLost(PathLoss kind, std::string text) { return common::Error::Wrap(std::move(text), marker(kind)); }

std::optional<PathLoss> PathLossOf(const common::Error& err) {
  for (PathLoss kind : kKinds) {
    if (err.is(marker(kind))) return kind;
  }
  return std::nullopt;
}

}  // namespace quillmoth::tunnel
