/*
 * Compares two lists of named tunnels by name and words a reload's outcome as one log line.
 * CompareTunnels looks up each next tunnel in the running list and sorts it by SameSettings, then
 * walks the running list for names that are gone. ReloadLine works from outcomes, not from that
 * comparison.
 */
#include "app/up/up_changes.hpp"

#include <algorithm>
#include <tuple>

namespace quillmoth::app {
namespace {

// The tuple holds references into `s`, so it must not outlive it. A setting left out here counts
// as equal: a reload would keep the tunnel with its old value.
auto as_tuple(const TunnelSettings& s) {
  return std::tie(s.type, s.target, s.targetport, s.tls, s.tls_pin_cert, s.tls_ca, s.tls_skip_verify, s.allowlist,
                  s.headers, s.expire, s.max_concurrent, s.max_connections, s.proxy, s.cert, s.key, s.verbose, s.pin);
}

const NamedTunnel* find(const std::vector<NamedTunnel>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NamedTunnel& t) { return t.name == name; });
  return it == list.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

bool SameSettings(const TunnelSettings& a, const TunnelSettings& b) { return as_tuple(a) == as_tuple(b); }

TunnelChanges CompareTunnels(const std::vector<NamedTunnel>& running, const std::vector<NamedTunnel>& next) {
  TunnelChanges c;
  for (const NamedTunnel& t : next) {
    const NamedTunnel* now = find(running, t.name);
    if (!now) {
      c.added.push_back(t.name);
    } else if (SameSettings(now->settings, t.settings)) {
      c.kept.push_back(t.name);
      // The name is then in both `kept` and `inspected`.
      if (now->settings.inspect != t.settings.inspect) c.inspected.push_back(t.name);
    } else {
      c.changed.push_back(t.name);
    }
  }
  for (const NamedTunnel& t : running) {
    if (!find(next, t.name)) c.removed.push_back(t.name);
  }
  return c;
}

std::string ReloadLine(const std::string& file_name, const std::vector<ReloadTunnel>& outcomes) {
  std::vector<std::string> added, removed, changed, kept;
  std::string failed;
  for (const ReloadTunnel& t : outcomes) {
    // Failure is tested before `change`, so a failed tunnel is named only under "failed", whether
    // it was added or changed.
    if (t.outcome == "failed") {
      failed += (failed.empty() ? "" : ", ") + t.name + " (" + t.error.value_or("failed") + ")";
      continue;
    }
    // A tunnel with change "changed" and outcome "kept" (`inspect` switched in place) is listed as
    // changed.
    std::vector<std::string>* list = t.change == "added" ? &added : t.change == "removed" ? &removed
                                   : t.change == "changed" ? &changed : &kept;
    list->push_back(t.name);
  }
  std::string line = "Reloaded " + file_name + (failed.empty() ? ":" : " in part:");
  if (failed.empty() && added.empty() && removed.empty() && changed.empty()) return line + " nothing changed";
  const std::pair<const char*, const std::vector<std::string>*> parts[] = {
      {"added", &added}, {"removed", &removed}, {"changed", &changed}, {"kept", &kept}};
  bool first = true;
  for (const auto& [word, names] : parts) {
    if (names->empty()) continue;
    line += std::string(first ? " " : "; ") + word + " " + joined(*names);
    first = false;
  }
  // With web as the only outcome, the line reads "Reloaded tunnels.toml in part: failed web
  // (why)".
  if (!failed.empty()) line += std::string(first ? " " : "; ") + "failed " + failed;
  return line;
}

}  // namespace quillmoth::app
