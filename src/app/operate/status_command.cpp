#include "app/operate/status_command.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/flags.hpp"
#include "app/operate/inspect/requests_status.hpp"
#include "app/operate/control_socket.hpp"
#include "app/operate/status_client.hpp"
#include "app/usage.hpp"
#include "common/byte_size.hpp"
#include "common/format.hpp"

extern char** environ;

namespace quillmoth::app {
namespace {

using Json = nlohmann::ordered_json;
using common::Error;

struct Options {
  bool connections = false;
  bool json = false;
  bool watch = false;
  bool open = false;
  bool requests = false;
};

// What one process answered.
struct Process {
  std::string socket;
  Json status;
  Json connections = Json::array();
};

// A JSON answer with status 200, or an error that names the socket.
common::Result<Json> ask_json(const std::string& socket, const std::string& target) {
  auto [answer, err] = AskControlSocket(socket, "GET", target);
  if (err) return {nullptr, err};
  Json body = Json::parse(answer.body, nullptr, false);
  if (answer.status != 200) {
    const std::string why = body.is_object() && body.contains("error") && body["error"].is_string()
                                ? body["error"].get<std::string>()
                                : "status " + std::to_string(answer.status);
    return {nullptr, Error::New(socket + ": " + target + ": " + why)};
  }
  if (body.is_discarded() || !body.is_object()) return {nullptr, Error::New(socket + ": " + target + ": not JSON")};
  return {std::move(body), {}};
}

// Every page of the connection list.
common::Result<Json> all_connections(const std::string& socket) {
  Json all = Json::array();
  std::string target = "/api/connections";
  for (;;) {
    auto [page, err] = ask_json(socket, target);
    if (err) return {nullptr, err};
    if (!page["connections"].is_array()) return {nullptr, Error::New(socket + ": connections: not a list")};
    for (auto& c : page["connections"]) all.push_back(std::move(c));
    if (!page["next_cursor"].is_string()) return {std::move(all), {}};
    target = "/api/connections?cursor=" + page["next_cursor"].get<std::string>();
  }
}

// The processes that answer now. A socket whose process went away between the
// listing and the question is skipped; one that answers badly is an error.
common::Result<std::vector<Process>> gather(const std::string& dir, const Options& o) {
  std::vector<Process> found;
  for (const std::string& socket : LiveControlSockets(dir)) {
    auto [status, err] = ask_json(socket, "/api/status");
    if (err && access(socket.c_str(), F_OK) != 0) continue;  // ended meanwhile
    if (err) return {{}, err};
    if (!status["process"].is_object() || !status["tunnels"].is_array()) {
      return {{}, Error::New(socket + ": /api/status: not a status answer")};
    }
    Process p{socket, std::move(status), Json::array()};
    if (o.connections) {
      auto [list, cerr] = all_connections(socket);
      if (cerr) return {{}, cerr};
      p.connections = std::move(list);
    }
    found.push_back(std::move(p));
  }
  return {std::move(found), {}};
}

std::string text_of(const Json& j, const char* fallback = "-") {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return fallback;
  return j.dump();
}

uint64_t count_of(const Json& j) { return j.is_number_unsigned() || j.is_number_integer() ? j.get<uint64_t>() : 0; }

// An RFC 3339 UTC time as the local clock shows it (HH:MM:SS, with the date when it
// is not today).
std::string local_time(const Json& j) {
  if (!j.is_string()) return "-";
  std::tm tm{};
  const std::string s = j.get<std::string>();
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return s;
  const std::time_t t = timegm(&tm);
  std::tm local{}, today{};
  localtime_r(&t, &local);
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &today);
  char buf[32];
  const bool same_day = local.tm_yday == today.tm_yday && local.tm_year == today.tm_year;
  std::strftime(buf, sizeof buf, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string state_text(const Json& t) {
  const std::string state = text_of(t["state"]);
  if (state == "retrying" && t["retry_in"].is_number()) {
    return common::Sprintf("retrying (%.0fs)", std::ceil(t["retry_in"].get<double>()));
  }
  return state;
}

// Columns padded to the widest cell; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string render_text(const std::vector<Process>& found, const Options& o) {
  if (found.empty()) return "No running quillmoth\n";
  std::vector<std::vector<std::string>> rows{
      {"NAME", "STATE", "PUBLIC -> TARGET", "UP-SINCE", "CONNS", "IN", "OUT", "LATENCY"}};
  std::string notes;
  for (const Process& p : found) {
    for (const Json& t : p.status["tunnels"]) {
      std::string target = text_of(t["target"]);
      if (t["target_tls"].is_boolean() && t["target_tls"].get<bool>()) target = "tls://" + target;
      rows.push_back({text_of(t["name"]), state_text(t), text_of(t["public"]) + " -> " + target,
                      local_time(t["up_since"]),
                      std::to_string(count_of(t["connections_open"])) + "/" +
                          std::to_string(count_of(t["connections_total"])),
                      common::ByteSize(count_of(t["bytes_to_target"])),
                      common::ByteSize(count_of(t["bytes_to_public"])),
                      t["latency_ms"].is_number() ? common::Sprintf("%.1fms", t["latency_ms"].get<double>()) : "-"});
      if (t["error"].is_string() && text_of(t["state"]) != "up") {
        notes += text_of(t["name"]) + ": " + t["error"].get<std::string>() + "\n";
      }
    }
    const Json& proc = p.status["process"];
    const Json& url = proc.contains("dashboard_token_url") ? proc["dashboard_token_url"] : proc["dashboard"];
    if (url.is_string()) notes += "Dashboard (pid " + text_of(proc["pid"]) + "): " + url.get<std::string>() + "\n";
  }
  std::string out = table(rows);
  if (!notes.empty()) out += "\n" + notes;
  if (o.connections) {
    std::vector<std::vector<std::string>> conns{
        {"ID", "TUNNEL", "PEER", "TARGET", "OPENED", "IN", "OUT", "LAST-ACTIVITY"}};
    for (const Process& p : found) {
      for (const Json& c : p.connections) {
        conns.push_back({text_of(c["id"]), text_of(c["tunnel"]), text_of(c["peer"]), text_of(c["target"]),
                         local_time(c["opened"]), common::ByteSize(count_of(c["bytes_to_target"])),
                         common::ByteSize(count_of(c["bytes_to_public"])), local_time(c["last_activity"])});
      }
    }
    out += "\n";
    out += conns.size() == 1 ? "No open connections\n" : table(conns);
  }
  return out;
}

std::string render_json(const std::vector<Process>& found, const Options& o) {
  Json list = Json::array();
  for (const Process& p : found) {
    Json j{{"socket", p.socket}, {"status", p.status}};
    if (o.connections) j["connections"] = p.connections;
    list.push_back(std::move(j));
  }
  return list.dump(2) + "\n";
}

// The browser, as the desktop opens a link; no shell between.
int open_dashboard(const std::vector<Process>& found) {
  std::vector<std::string> urls;
  for (const Process& p : found) {
    const Json& url = p.status["process"].value("dashboard_token_url", Json(nullptr));
    if (url.is_string()) urls.push_back(url.get<std::string>());
  }
  if (urls.size() != 1) {
    std::fprintf(stderr, "%s\n",
                 urls.empty() ? "No running quillmoth serves a dashboard (set QUILLMOTH_ADMIN_ADDR)"
                              : "Several processes serve a dashboard: open one of the addresses above");
    return 1;
  }
  std::printf("Opening %s\n", urls.front().c_str());
  std::fflush(stdout);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(urls.front().c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "Could not start xdg-open: open the address above in your browser\n");
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

}  // namespace

int RunStatus(const std::vector<std::string>& args) {
  Options o;
  FlagSet flags("status", FlagSet::OnError::Exit);
  flags.Bool("connections", &o.connections, false);
  flags.Bool("json", &o.json, false);
  flags.Bool("watch", &o.watch, false);
  flags.Bool("open", &o.open, false);
  flags.Bool("requests", &o.requests, false);
  flags.SetUsage([] { std::fwrite(StatusUsage().data(), 1, StatusUsage().size(), stdout); });
  flags.Parse(args);
  auto [dir, derr] = ControlSocketDir();
  if (derr) {
    std::fprintf(stderr, "quillmoth status: %s\n", derr.text().c_str());
    return 1;
  }
  if (o.requests) return RunRequestsStatus(dir, RequestsStatusOptions{.json = o.json, .watch = o.watch});
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (;;) {
    auto [found, err] = gather(dir, o);
    if (err) {
      std::fprintf(stderr, "quillmoth status: %s\n", err.text().c_str());
      return 1;
    }
    const std::string out = o.json ? render_json(found, o) : render_text(found, o);
    if (o.watch && terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (o.open) return open_dashboard(found);
    if (!o.watch) return 0;
    if (!terminal) std::fputs("\n", stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace quillmoth::app
