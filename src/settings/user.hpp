#pragma once
// The client's credential text "user:password" split at its first colon.
#include <string>
#include <string_view>
#include <utility>

namespace quillmoth::settings {

// Without a colon both texts are empty.
inline std::pair<std::string, std::string> ParseAuth(std::string_view auth) {
  auto colon = auth.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
}

}  // namespace quillmoth::settings
