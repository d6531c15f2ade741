#include "app/operate/status_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/flags.hpp"
#include "app/operate/admin_access.hpp"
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
  std::string dashboard_link;  // a one-time link, when asked for one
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

// What the processes answered: those that did, and a line for each that did not or
// answered badly.
struct Gathered {
  std::vector<Process> found;
  std::vector<std::string> failures;
};

// The processes that answer now, each asked within its own deadline, so that one
// hung process costs a few seconds and hides nothing of the others. A socket whose
// process went away between the listing and the question is skipped.
Gathered gather(const std::string& dir, const Options& o) {
  Gathered g;
  for (const std::string& socket : LiveControlSockets(dir)) {
    auto [status, err] = ask_json(socket, "/api/status");
    if (err && access(socket.c_str(), F_OK) != 0) continue;  // ended meanwhile
    if (!err && (!status["process"].is_object() || !status["tunnels"].is_array())) {
      err = Error::New(socket + ": /api/status: not a status answer");
    }
    Process p{socket, std::move(status), Json::array(), {}};
    if (!err && o.connections) {
      auto [list, cerr] = all_connections(socket);
      err = cerr;
      p.connections = std::move(list);
    }
    if (err) {
      g.failures.push_back(err.text());
      continue;
    }
    g.found.push_back(std::move(p));
  }
  return g;
}

// A one-time link to the process's dashboard, or empty when it serves none.
std::string dashboard_link(const Process& p) {
  auto [answer, err] = AskControlSocket(p.socket, "POST", "/api/dashboard/link");
  if (err || answer.status != 200) return {};
  const Json body = Json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body["url"].is_string()) return {};
  return body["url"].get<std::string>();
}

// A field as the terminal may show it: the peer's text never steers the terminal.
std::string text_of(const Json& j, const char* fallback = "-") {
  if (j.is_string()) return TerminalSafe(j.get<std::string>());
  if (j.is_null()) return fallback;
  return TerminalSafe(j.dump(-1, ' ', true));
}

uint64_t count_of(const Json& j) { return j.is_number_unsigned() || j.is_number_integer() ? j.get<uint64_t>() : 0; }

// An RFC 3339 UTC time as the local clock shows it (HH:MM:SS, with the date when it
// is not today).
std::string local_time(const Json& j) {
  if (!j.is_string()) return "-";
  std::tm tm{};
  const std::string s = j.get<std::string>();
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return TerminalSafe(s);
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

// "web: target refusing since 10:42:07, 12 failed dials (dial tcp ...)", or nothing
// while dials to the target succeed.
std::string target_health_note(const Json& t) {
  const Json& h = t["target_health"];
  if (!h.is_object() || !h["failing"].is_boolean() || !h["failing"].get<bool>()) return "";
  const uint64_t n = count_of(h["failed_dials"]);
  std::string note = text_of(t["name"]) + ": target " + text_of(h["reason_text"], "failing") + " since " +
                     local_time(h["since"]) + ", " + std::to_string(n) + (n == 1 ? " failed dial" : " failed dials");
  if (h["last_error"].is_string()) note += " (" + text_of(h["last_error"]) + ")";
  return note + "\n";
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
  if (found.empty()) return "";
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
      if (t["reconnect_reason"].is_string()) {
        // Why the session that was up ended, and the last attempt's own error.
        std::string note = text_of(t["name"]) + ": reconnecting since " + local_time(t["reconnecting_since"]) + ": " +
                           text_of(t["reconnect_reason"]);
        if (t["error"].is_string() && t["error"] != t["reconnect_reason"]) note += "; last attempt: " + text_of(t["error"]);
        notes += note + "\n";
      } else if (t["error"].is_string() && text_of(t["state"]) != "up") {
        notes += text_of(t["name"]) + ": " + text_of(t["error"]) + "\n";
      }
      notes += target_health_note(t);
    }
    const Json& proc = p.status["process"];
    if (proc["dashboard"].is_string()) {
      // A link elsewhere than this machine's loopback is not one to follow.
      const bool link = IsLoopbackHTTPAddress(p.dashboard_link);
      notes += "Dashboard (pid " + text_of(proc["pid"]) + "): " +
               (link ? p.dashboard_link + "  (opens once, within 10 minutes)" : text_of(proc["dashboard"])) + "\n";
    }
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
  // ASCII only: a peer's control characters come out as \u escapes.
  return list.dump(2, ' ', true) + "\n";
}

// How long the hand-over file of --open stays: the browser has read it by then, and
// the link in it opens nothing once the page has traded it.
constexpr auto kHandOverLife = std::chrono::seconds(15);

// Writes a page of the user's own (0600, in the user's 0700 control folder) that sends
// the browser on to `link`. Its path is what the browser's command line shows: the
// one-time token stays out of every process's arguments and environment.
common::Result<std::string> write_hand_over(const std::string& dir, const std::string& link) {
  const std::string path = dir + "/open-" + NewAdminToken().substr(0, 16) + ".html";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {"", Error::New(path + ": " + std::strerror(errno))};
  // `link` passed IsLoopbackHTTPAddress: no quote, angle bracket or blank in it.
  const std::string page = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0; url=" + link + "\">\n"
                           "<title>quillmoth dashboard</title>\n<script>location.replace(\"" + link + "\");</script>\n"
                           "<p>Opening <a href=\"" + link + "\">the dashboard</a>&hellip;</p>\n";
  const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return {"", Error::New(path + ": could not write it")};
  }
  return {path, {}};
}

// Removes `path` a while from now, in a process of its own, so that the command ends
// at once.
void remove_later(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid < 0) ::unlink(path.c_str());
    return;
  }
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  std::this_thread::sleep_for(kHandOverLife);
  ::unlink(path.c_str());
  ::_exit(0);
}

// The browser, as the desktop opens a link; no shell between, and no secret in its
// arguments: it opens the hand-over file, which sends it on with a one-time link.
int open_dashboard(std::vector<Process>& found, const std::string& dir) {
  std::vector<Process*> serving;
  for (Process& p : found) {
    if (p.status["process"]["dashboard"].is_string()) serving.push_back(&p);
  }
  if (serving.size() != 1) {
    std::fprintf(stderr, "%s\n",
                 serving.empty() ? "No running quillmoth serves a dashboard (set QUILLMOTH_ADMIN_ADDR)"
                                 : "Several processes serve a dashboard: run `quillmoth status` and open one of "
                                   "the links it prints");
    return 1;
  }
  const Process& p = *serving.front();
  const std::string link = dashboard_link(p);
  if (link.empty()) {
    std::fprintf(stderr, "quillmoth status: %s: gave no dashboard link\n", TerminalSafe(p.socket).c_str());
    return 1;
  }
  if (!IsLoopbackHTTPAddress(link)) {
    std::fprintf(stderr, "quillmoth status: %s: its dashboard address is not on this machine's loopback: not opened\n",
                 TerminalSafe(p.socket).c_str());
    return 1;
  }
  auto [file, ferr] = write_hand_over(dir, link);
  if (ferr) {
    std::fprintf(stderr, "quillmoth status: %s\n", TerminalSafe(ferr.text()).c_str());
    return 1;
  }
  const std::string file_url = "file://" + file;
  std::printf("Opening the dashboard of pid %s in the browser\n", text_of(p.status["process"]["pid"]).c_str());
  std::fflush(stdout);
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(file_url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    ::unlink(file.c_str());
    std::fprintf(stderr, "Could not start xdg-open: run `quillmoth status` and open the link it prints\n");
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  remove_later(file);
  return 0;
}

// Whether the control folder can be read: missing means nothing runs.
common::Result<bool> control_dir_present(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {false, {}};
  if (Error e = CheckControlDir(dir)) return {false, e};
  return {true, {}};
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
  auto [present, perr] = derr ? common::Result<bool>{false, derr} : control_dir_present(dir);
  if (perr) {
    std::fprintf(stderr, "quillmoth status: %s\n", TerminalSafe(perr.text()).c_str());
    return 1;
  }
  if (o.requests) return RunRequestsStatus(dir, RequestsStatusOptions{.json = o.json, .watch = o.watch});
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  for (;;) {
    Gathered g = present ? gather(dir, o) : Gathered{};
    // A fresh one-time link for each dashboard, printed once; --watch and --json
    // show the address alone.
    if (!o.json && !o.watch && !o.open) {
      for (Process& p : g.found) {
        if (p.status["process"]["dashboard"].is_string()) p.dashboard_link = dashboard_link(p);
      }
    }
    std::string out = o.json ? render_json(g.found, o) : render_text(g.found, o);
    if (!o.json && g.found.empty() && g.failures.empty()) out = "No running quillmoth\n";
    if (o.watch && terminal) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    for (const std::string& f : g.failures) std::fprintf(stderr, "quillmoth status: %s\n", TerminalSafe(f).c_str());
    std::fflush(stderr);
    if (o.open) {
      const int opened = open_dashboard(g.found, dir);
      return g.failures.empty() ? opened : 1;
    }
    if (!o.watch) return g.failures.empty() ? 0 : 1;
    if (!terminal) std::fputs("\n", stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace quillmoth::app
