/*
 * Collects header flags into a map the caller owns and prints that map back as text.
 * HeaderFlags::Set splits a text at its first colon, brings the name into canonical form and
 * stores the trimmed content; HeaderFlags::String walks the same map.
 */
#include "app/tunnels/header_flags.hpp"

#include <cctype>

#include "common/format.hpp"

namespace quillmoth::app {
namespace {

// Takes an unsigned char because std::isalnum has undefined behaviour for negative values, which a
// plain char can hold.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string_view trim_space(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!token_char(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The letter after a hyphen is raised and the others are lowered, so "x-API-key" becomes
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

common::Error HeaderFlags::Set(std::string_view s) {
  // Later colons belong to the content: "X-Ref: a:b" stores "a:b". A repeated name replaces the
  // earlier value.
  auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    return common::Errorf("invalid header (%s). Should be in the format \"HeaderName: HeaderContent\"", std::string(s));
  }
  (*header_)[CanonicalHeaderKey(s.substr(0, colon))] = {std::string(trim_space(s.substr(colon + 1)))};
  return {};
}

std::string HeaderFlags::String() const {
  std::string out;
  for (const auto& [name, values] : *header_) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) list += (i ? " " : "") + values[i];
    list += "]";
    out += common::Sprintf("%s: %s\n", name, list);
  }
  return out;
}

}  // namespace quillmoth::app
