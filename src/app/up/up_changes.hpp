#pragma once
// What a reload of the tunnels file changes: the new file's tunnels compared with the
// running ones by name, and the one log line that tells it.
#include <string>
#include <vector>

#include "app/operate/live_view.hpp"
#include "app/up/up_file.hpp"

namespace quillmoth::app {

// Every setting that needs a new session equal, as read (defaults and relative paths
// already applied), the pin read from tls_pin_cert included. `inspect` is not one of
// them: it changes in place.
bool SameSettings(const TunnelSettings& a, const TunnelSettings& b);

// Names, each list in the order of the file it comes from (removed: the running set's).
// `inspected`: kept tunnels whose `inspect` alone changed (applied without a restart).
struct TunnelChanges {
  std::vector<std::string> added, removed, changed, kept, inspected;
  bool none() const { return added.empty() && removed.empty() && changed.empty() && inspected.empty(); }
};

TunnelChanges CompareTunnels(const std::vector<NamedTunnel>& running, const std::vector<NamedTunnel>& next);

// "Reloaded tunnels.toml: added api; removed old; changed web; kept db" (the empty
// parts left out), or "Reloaded tunnels.toml: nothing changed" when nothing did. When
// an added or changed tunnel failed: "Reloaded tunnels.toml in part: added api; kept
// db; failed web (why)", the failed ones named with their errors.
std::string ReloadLine(const std::string& file_name, const std::vector<ReloadTunnel>& outcomes);

}  // namespace quillmoth::app
