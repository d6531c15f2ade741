/*
 * Decides by name which headers are secret, builds the mask shown for their values, and turns
 * masks that come back unchanged into the real values again.
 */
#include "app/operate/inspect/secret_headers.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace quillmoth::app {
namespace {

constexpr std::string_view kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  const std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") return true;
  // Found anywhere in the name, so "X-Session-Id" is secret as well.
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "credential", "session", "signature"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskedValue(std::string_view value) {
  // "Bearer abc" keeps "Bearer": which kind of credential it was is worth seeing.
  const size_t space = value.find(' ');
  // The first word is kept only if it is short and looks like a scheme name. The cookie "a=b; c=d"
  // is hidden whole, because "a=b;" contains other characters.
  if (space != std::string_view::npos && space > 0 && space <= 16 &&
      std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(space),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
    return std::string(value.substr(0, space + 1)) + std::string(kMask);
  }
  return std::string(kMask);
}

std::vector<inspect::Header> UnmaskHeaders(std::vector<inspect::Header> edited,
                                           const std::vector<inspect::Header>& original) {
  std::map<std::string, size_t> seen;  // by lower-case name: how many came before
  for (inspect::Header& h : edited) {
    if (!IsSecretHeader(h.name)) continue;
    const std::string n = lower(h.name);
    size_t k = seen[n]++;
    for (const inspect::Header& o : original) {
      if (lower(o.name) != n) continue;
      // Skips the k earlier headers of the same name: the second edited Cookie has k = 1, passes
      // over the first original and is compared with the second. A value that differs from the
      // mask was edited and stays.
      if (k-- > 0) continue;
      if (h.value == MaskedValue(o.value)) h.value = o.value;
      break;
    }
  }
  return edited;
}

}  // namespace quillmoth::app
