#include "diagnose/redact.hpp"

#include <algorithm>
#include <regex>

namespace quillmoth::diagnose {
namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// PEM blocks of private keys, whatever their kind (RSA, EC, ENCRYPTED, OPENSSH...);
// a block cut short loses everything after its start.
void drop_private_keys(std::string& s) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = 0;
  while ((at = s.find(kBegin, at)) != std::string::npos) {
    const size_t label_end = s.find("-----", at + kBegin.size());
    if (label_end == std::string::npos) break;
    const std::string label = s.substr(at + kBegin.size(), label_end - at - kBegin.size());
    if (label.find("PRIVATE KEY") == std::string::npos) {
      at = label_end;
      continue;
    }
    const std::string end_marker = "-----END " + label + "-----";
    const size_t end = s.find(end_marker, label_end);
    const size_t stop = end == std::string::npos ? s.size() : end + end_marker.size();
    const std::string replacement = "-----BEGIN " + label + "-----\n" + std::string(kRedacted) + "\n-----END " + label + "-----";
    s.replace(at, stop - at, replacement);
    at += replacement.size();
  }
}

std::string apply(const std::string& s, const std::regex& re, const char* format) {
  return std::regex_replace(s, re, format);
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& known) {
  std::string s(text);
  // Known secrets first, longest first, so that one inside another goes whole.
  std::vector<std::string> secrets;
  for (const auto& k : known) {
    if (k.size() >= 4) secrets.push_back(k);
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& k : secrets) replace_all(s, k, kRedacted);
  drop_private_keys(s);

  using std::regex;
  static const regex jwt(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
  // Header-like values: "Authorization: Bearer x", "cookie=a=b", "\"Cookie\":\"...\"".
  static const regex header(R"(((?:proxy-)?authorization|(?:set-)?cookie)(["']?[ \t]*[:=][ \t]*["']?)[^"'\r\n]*)",
                            regex::icase);
  // user:password@ in URLs (the password alone goes).
  static const regex url_password(R"(([A-Za-z][A-Za-z0-9+.-]*://[^:/@\s"']*):[^@/\s"']*@)");
  // key = "value", "key":"value", key=value for names that say what they hold.
  static const regex named(
      R"((["']?[A-Za-z0-9_.-]*(?:token|password|passwd|secret|api[_-]?key)[A-Za-z0-9_.-]*["']?[ \t]*[:=][ \t]*)("[^"\r\n]*"|'[^'\r\n]*'|[^\s,;&}"']+))",
      regex::icase);
  s = apply(s, jwt, "[REDACTED]");
  s = apply(s, header, "$1$2[REDACTED]");
  s = apply(s, url_password, "$1:[REDACTED]@");
  s = apply(s, named, "$1\"[REDACTED]\"");
  return s;
}

}  // namespace quillmoth::diagnose
