/*
 * Writes a Config as one JSON object, in a single pass through a JSONWriter, with the remotes as
 * an array of objects in their stored order.
 */
#include "settings/config.hpp"

#include "common/json_writer.hpp"

namespace quillmoth::settings {

std::string EncodeConfig(const Config& c) {
  common::JSONWriter w;
  w.BeginObject().Key("Version").String(c.Version).Key("Remotes");
  // Go encodes a nil slice as null, so an empty list is written that way rather than as [].
  if (c.remotes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : c.remotes) {
      w.BeginObject()
          .Key("LocalHost").String(r->LocalHost)
          .Key("LocalPort").String(r->LocalPort)
          .Key("LocalProto").String(r->LocalProto)
          .Key("RemoteHost").String(r->RemoteHost)
          .Key("RemotePort").String(r->RemotePort)
          .Key("RemoteProto").String(r->RemoteProto)
          .Key("Socks").Bool(r->Socks)
          .Key("Reverse").Bool(r->Reverse)
          .Key("Stdio").Bool(r->Stdio)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.str();
}

}  // namespace quillmoth::settings
