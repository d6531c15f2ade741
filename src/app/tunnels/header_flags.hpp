#pragma once
// The repeatable flag "header": "Name: value" pairs for the tunnel server's
// WebSocket request, names in canonical header form.
#include <string>

#include "app/flags.hpp"
#include "client/config.hpp"

namespace quillmoth::app {

// "content-type" -> "Content-Type"; a name with a character that is not allowed in
// header names stays as it is.
std::string CanonicalHeaderKey(std::string_view name);

class HeaderFlags : public FlagValue {
 public:
  explicit HeaderFlags(client::Header* header) : header_(header) {}
  common::Error Set(std::string_view text) override;
  std::string String() const override;

 private:
  client::Header* header_;
};

}  // namespace quillmoth::app
