/*
 * Gathers named text entries in memory and packs them into one gzipped tar written as a private
 * file. WriteSupportBundle builds the list of name and text pairs; the helpers supply the system,
 * environment and per-client text in raw form, and diagnose::Redact is applied once, as the
 * entries move into the archive. Trouble with a client or the tunnels file becomes text in the
 * bundle, so the rest still gets through, while a failure to archive or write is returned to the
 * caller.
 */
#include "app/diagnose/support_bundle.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/operate/control_socket.hpp"
#include "app/operate/status_client.hpp"
#include "build_origin.hpp"
#include "build_settings.hpp"
#include "common/small_file.hpp"
#include "common/private_file.hpp"
#include "diagnose/redact.hpp"
#include "diagnose/tar_gz.hpp"

extern char** environ;

namespace quillmoth::app {
namespace {

// Entry names are put under this folder, so unpacking creates a single directory:
// "clients/1-status.json" becomes "quillmoth-diagnose/clients/1-status.json".
constexpr const char* kFolder = "quillmoth-diagnose/";

std::string system_text() {
  std::string out = std::string("quillmoth ") + build::kVersion + "\ncommit " + build::kCommit + "\ntarget " +
                    build::kTarget + "\n";
  utsname u{};
  if (uname(&u) == 0) {
    out += std::string("system ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n";
  }
  std::string release;
  // An Error tests true on failure, so the negation means the file was read. Without it the text
  // simply lacks its "os" line.
  if (!common::ReadSmallFile("/etc/os-release", release, 64 * 1024)) {
    for (size_t at = 0; at < release.size();) {
      size_t end = release.find('\n', at);
      // A last line without a newline ends at the end of the text; the next start then lies past
      // it and the loop stops.
      if (end == std::string::npos) end = release.size();
      const std::string line = release.substr(at, end - at);
      if (line.rfind("PRETTY_NAME=", 0) == 0) out += "os " + line.substr(12) + "\n";
      at = end + 1;
    }
  }
  return out;
}

// The settings that steer the way to the service: ours, proxies, CA files, endpoints.
std::string environment_text() {
  std::string out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Proxy variables are in use in both cases (http_proxy, HTTPS_PROXY), so that test takes the
    // lowered name; the prefixes below must match exactly.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.rfind("QUILLMOTH_", 0) == 0 || lower.find("proxy") != std::string::npos || name.rfind("SSL_CERT_", 0) == 0 ||
        name.rfind("AWS_ENDPOINT_URL", 0) == 0) {
      // The value is kept as set, passwords included, so this text must go through Redact before
      // it leaves the process.
      out += entry + "\n";
    }
  }
  return out.empty() ? "(none of the settings that steer the connection are set)\n" : out;
}

// Status and recent log lines of each running client, asked on its control socket.
void add_clients(std::vector<std::pair<std::string, std::string>>& files) {
  auto [dir, err] = ControlSocketDir();
  if (err) {
    files.emplace_back("clients.txt", "no control socket folder: " + err.text() + "\n");
    return;
  }
  if (common::Error e = CheckControlDir(dir)) {
    files.emplace_back("clients.txt", "control socket folder not used: " + e.text() + "\n");
    return;
  }
  const auto sockets = LiveControlSockets(dir);
  std::string index = std::to_string(sockets.size()) + " running clients\n";
  int n = 0;
  for (const auto& socket : sockets) {
    // The number ties the index to the files: the second socket is line "2: ..." in clients.txt
    // and owns clients/2-status.json and clients/2-log.txt.
    ++n;
    index += std::to_string(n) + ": " + socket + "\n";
    const std::string base = "clients/" + std::to_string(n) + "-";
    auto [status, serr] = AskControlSocket(socket, "GET", "/api/status");
    files.emplace_back(base + "status.json", serr ? "error: " + serr.text() + "\n" : status.body + "\n");
    auto [logs, lerr] = AskControlSocket(socket, "GET", "/api/logs");
    std::string text;
    if (lerr) {
      text = "error: " + lerr.text() + "\n";
    } else {
      auto body = nlohmann::json::parse(logs.body, nullptr, false);
      // With exceptions off, bad JSON parses to a discarded value, which is no object. That test
      // must come first, because indexing a non-object by key throws.
      if (!body.is_object() || !body["lines"].is_array()) {
        text = "this client keeps no log lines for others (status " + std::to_string(logs.status) + ")\n";
      } else {
        for (const auto& l : body["lines"]) {
          // A missing or non-string field reads as empty, so an odd log entry can't throw and lose
          // the bundle.
          auto field = [&l](const char* k) { return l.contains(k) && l[k].is_string() ? l[k].get<std::string>() : std::string(); };
          text += field("time") + " " + field("level") + " " + (field("prefix").empty() ? "" : field("prefix") + ": ") +
                  field("msg") + "\n";
        }
      }
    }
    files.emplace_back(base + "log.txt", text);
  }
  files.emplace_back("clients.txt", index);
}

}  // namespace

common::Error WriteSupportBundle(const std::string& path, const BundleContents& contents) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string text, json;
  for (const auto& s : contents.steps) {
    text += diagnose::StepLine(s) + "\n";
    json += diagnose::StepJSON(s) + "\n";
  }
  files.emplace_back("diagnosis.txt", text);
  files.emplace_back("diagnosis.json", json);
  files.emplace_back("system.txt", system_text());
  files.emplace_back("environment.txt", environment_text());
  add_clients(files);
  if (!contents.tunnels_file.empty()) {
    std::string data;
    common::Error e = common::ReadSmallFile(contents.tunnels_file, data, 1u << 20);
    files.emplace_back("tunnels.toml", e ? "cannot read " + contents.tunnels_file + ": " + e.text() + "\n" : data);
  }
  diagnose::TarWriter tar(std::time(nullptr));
  for (const auto& [name, data] : files) {
    // Redaction happens at this one point, so a new entry is covered by being added to `files`.
    if (common::Error e = tar.Add(kFolder + name, diagnose::Redact(data, contents.secrets))) return e;
  }
  auto [archive, err] = tar.Finish();
  if (err) return err;
  // The archive is complete in memory before `path` is touched, so an earlier failure leaves no
  // partial file.
  return common::WritePrivateFile(path, archive);
}

}  // namespace quillmoth::app
