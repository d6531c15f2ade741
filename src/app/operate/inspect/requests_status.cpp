/*
 * Prints the exchanges recorded by the running processes. ask_all sends the same request to each
 * live control socket and checks the shape of every answer, and the rest of the code formats those
 * JSON bodies. RunRequestsStatus prints once, as JSON or as a table sorted across processes; watch
 * asks again each second and prints only exchanges that have ended since. Both tables are built by
 * line() and header(), whose column widths have to agree.
 */
#include "app/operate/inspect/requests_status.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/operate/control_socket.hpp"
#include "app/operate/status_client.hpp"
#include "common/byte_size.hpp"
#include "common/format.hpp"

namespace quillmoth::app {
namespace {

using Json = nlohmann::ordered_json;

// The table shows this many of the newest; --watch looks at as many on each round.
constexpr int kShown = 50;
// No higher than the largest page the API grants: a bigger limit is answered with 400, which would
// end the command.
constexpr int kWatched = 1000;

struct Answer {
  std::string socket;
  Json body;
};

// /api/requests of every process; a socket gone meanwhile is skipped.
common::Result<std::vector<Answer>> ask_all(const std::string& dir, int limit) {
  std::vector<Answer> out;
  const std::string target = "/api/requests?limit=" + std::to_string(limit);
  for (const std::string& socket : LiveControlSockets(dir)) {
    auto [answer, err] = AskControlSocket(socket, "GET", target);
    // An error counts only while the socket file still exists; without the file the process has
    // ended since the listing, which is no failure.
    if (err && access(socket.c_str(), F_OK) != 0) continue;
    if (err) return {{}, err};
    Json body = Json::parse(answer.body, nullptr, false);
    // On this non-const object a missing "requests" reads as null, so the array test covers it
    // too.
    if (answer.status != 200 || !body.is_object() || !body["requests"].is_array()) {
      const std::string why = body.is_object() && body.contains("error") ? body["error"].dump() : "status " + std::to_string(answer.status);
      return {{}, common::Error::New(socket + ": /api/requests: " + why)};
    }
    out.push_back({socket, std::move(body)});
  }
  return {std::move(out), {}};
}

// Strings come without their JSON quotes, null as "-", anything else as its JSON text.
std::string text(const Json& j) { return j.is_string() ? j.get<std::string>() : j.is_null() ? "-" : j.dump(); }

// "14:03:07.250" on the local clock.
std::string clock_text(const Json& iso) {
  if (!iso.is_string()) return "-";
  const std::string s = iso.get<std::string>();
  std::tm tm{};
  // The text is read as UTC (timegm) and then shown in local time. One that does not parse is
  // returned as it came.
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return s;
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  std::string out = buf;
  // The rest of "14:03:07.250Z" is ".250Z", of which the dot and three digits are kept.
  if (*rest == '.') out += std::string(rest).substr(0, 4);
  return out;
}

// The status code, else the note that explains its absence, else "..." for an exchange with
// neither so far.
std::string status_text(const Json& r) {
  if (r["status"].is_number()) return std::to_string(r["status"].get<int>());
  const std::string note = text(r["note"]);
  return note.empty() || note == "-" ? "..." : TerminalSafe(note);
}

// 12.34 gives "12.3ms", 1500 gives "1.50s".
std::string duration_text(const Json& ms) {
  if (!ms.is_number()) return "-";
  const double v = ms.get<double>();
  return v < 1000 ? common::Sprintf("%.1fms", v) : common::Sprintf("%.2fs", v / 1000);
}

}  // namespace

// UTF-8 continuation bytes are skipped, so `cut` falls on the start of a character. With width 4,
// "héllo" has its fourth character at byte 4: the first four bytes, "hél", are kept and "~" fills
// the last place. `width` must be at least 1.
std::string FitColumn(const std::string& s, size_t width) {
  const auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; };
  size_t chars = 0, cut = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if (!starts_char(s[i])) continue;
    if (chars == width - 1) cut = i;
    ++chars;
  }
  if (chars > width) return s.substr(0, cut) + "~";
  return s + std::string(width - chars, ' ');
}

namespace {

// One line of the access log: fixed columns, so that lines printed apart still align.
std::string line(const Json& r) {
  // Method and path come from whoever connected to the public port.
  std::string path = TerminalSafe(text(r["path"]));
  // Added before the path is fitted, so a long path can push the note out of its column.
  if (r["replay_of"].is_string()) path += " (replay of " + r["replay_of"].get<std::string>() + ")";
  const uint64_t size = r["response_size"].is_number() ? r["response_size"].get<uint64_t>() : 0;
  return common::Sprintf("%-12s  %s  %s  %s  %-6s  %9s  %9s\n", clock_text(r["started"]), FitColumn(TerminalSafe(text(r["tunnel"])), 12),
                         FitColumn(TerminalSafe(text(r["method"])), 7), FitColumn(path, 40), status_text(r),
                         duration_text(r["duration_ms"]), common::ByteSize(size));
}

const std::string& header() {
  // The widths repeat those in line(), including the ones passed to FitColumn; change them
  // together.
  static const std::string h = common::Sprintf("%-12s  %-12s  %-7s  %-40s  %-6s  %9s  %9s\n", "TIME", "TUNNEL", "METHOD",
                                               "PATH", "STATUS", "DURATION", "SIZE");
  return h;
}

// The exchanges of every answer, oldest first.
std::vector<Json> oldest_first(const std::vector<Answer>& answers) {
  std::vector<Json> all;
  for (const Answer& a : answers) {
    for (const Json& r : a.body["requests"]) all.push_back(r);
  }
  // ISO times put the largest unit first, so comparing them as text orders them by time.
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) { return text(a["started"]) < text(b["started"]); });
  return all;
}

// An exchange has ended once it has a duration or a non-empty note.
bool finished(const Json& r) { return r["duration_ms"].is_number() || (r["note"].is_string() && !r["note"].get<std::string>().empty()); }

int fail(const common::Error& err) {
  std::fprintf(stderr, "quillmoth status: %s\n", TerminalSafe(err.text()).c_str());
  return 1;
}

// Loops until a socket answers badly, so it returns only with the exit status of a failure.
int watch(const std::string& dir) {
  std::fputs(header().c_str(), stdout);
  std::fflush(stdout);
  // Printed exchanges by socket: an exchange is printed once, when it has ended.
  std::map<std::string, std::set<std::string>> printed;
  for (;;) {
    auto [answers, err] = ask_all(dir, kWatched);
    if (err) return fail(err);
    std::string out;
    for (const Answer& a : answers) {
      // Kept per socket because every process numbers its exchanges from 1.
      auto& seen = printed[a.socket];
      std::vector<const Json*> fresh;
      for (const Json& r : a.body["requests"]) {
        if (finished(r) && !seen.contains(text(r["id"]))) fresh.push_back(&r);
      }
      // The answer lists the newest first; walking backwards prints the oldest first. An exchange
      // still open in this round is not marked as seen and gets its line in a later one.
      for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        seen.insert(text((**it)["id"]));
        out += line(**it);
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int RunRequestsStatus(const std::string& dir, const RequestsStatusOptions& o) {
  // With both options set, JSON wins and is printed once.
  if (o.watch && !o.json) return watch(dir);
  // The limit applies to each process, so the table can hold more than kShown lines.
  auto [answers, err] = ask_all(dir, kShown);
  if (err) return fail(err);
  if (o.json) {
    Json list = Json::array();
    for (const Answer& a : answers) list.push_back(Json{{"socket", a.socket}, {"requests", a.body}});
    // Non-ASCII characters are escaped, so the output is plain ASCII.
    const std::string out = list.dump(2, ' ', true) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (answers.empty()) {
    std::puts("No running quillmoth");
    return 0;
  }
  std::string out;
  for (const Json& r : oldest_first(answers)) out += line(r);
  if (out.empty()) {
    std::puts("No HTTP exchange recorded (inspection is off, or nothing came yet)");
  } else {
    std::fputs(header().c_str(), stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  for (const Answer& a : answers) {
    const Json& in = a.body["inspect"];
    if (in.is_object() && in["dropped"].is_number() && in["dropped"].get<uint64_t>() > 0) {
      std::printf("%s: %s older exchanges dropped (kept: the last %s within %s)\n", a.socket.c_str(),
                  in["dropped"].dump().c_str(), in["max_exchanges"].dump().c_str(),
                  common::ByteSize(in["max_bytes"].get<uint64_t>()).c_str());
    }
  }
  return 0;
}

}  // namespace quillmoth::app
