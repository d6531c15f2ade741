#include "app/operate/reload_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/flags.hpp"
#include "app/operate/control_socket.hpp"
#include "app/operate/status_client.hpp"
#include "app/usage.hpp"

namespace quillmoth::app {
namespace {

using Json = nlohmann::ordered_json;

// The answer's JSON object, or a discarded value.
Json parse_object(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  return j.is_object() ? j : Json(Json::value_t::discarded);
}

// A text of the answer, made safe to print: it is whatever the socket's peer wrote.
std::string text_at(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? TerminalSafe(j[key].get<std::string>()) : std::string();
}

// A reload waits for the first attempts of the tunnels it starts (up to 20 s): the
// answer may take that long, and a little more.
constexpr std::chrono::seconds kReloadAnswerLimit{30};

// One `up` process: asks it to reload and prints the outcome. False when it refused
// the file, a tunnel failed, or it answered badly or not at all.
bool reload_one(const std::string& socket, const Json& process) {
  const std::string who = "pid " + std::to_string(process.value("pid", 0)) + " (" + text_at(process, "config") + ")";
  auto [answer, err] = AskControlSocket(socket, "POST", "/api/reload", kReloadAnswerLimit);
  if (err) {
    std::printf("%s: did not answer: %s\n", who.c_str(), TerminalSafe(err.text()).c_str());
    return false;
  }
  const Json body = parse_object(answer.body);
  if (answer.status == 503 && !body.is_discarded()) {
    std::printf("%s: not reloaded: %s\n", who.c_str(), text_at(body, "error").c_str());
    return false;
  }
  if (answer.status != 200 || body.is_discarded() || !body["reload"].is_object()) {
    std::printf("%s: bad answer (status %d)\n", who.c_str(), answer.status);
    return false;
  }
  const Json& r = body["reload"];
  const std::string state = text_at(r, "state");
  if (state == "ok") {
    std::printf("%s: reloaded\n", who.c_str());
    return true;
  }
  if (state == "partial") {
    std::string failed;
    if (r.contains("tunnels") && r["tunnels"].is_array()) {
      for (const Json& t : r["tunnels"]) {
        if (!t.is_object() || text_at(t, "outcome") != "failed") continue;
        failed += (failed.empty() ? "" : ", ") + text_at(t, "name") + " (" + text_at(t, "error") + ")";
      }
    }
    std::printf("%s: reloaded in part: failed %s\n", who.c_str(), failed.c_str());
    return false;
  }
  std::printf("%s: reload failed: %s\n", who.c_str(), text_at(r, "error").c_str());
  return false;
}

}  // namespace

int RunReload(const std::vector<std::string>& args) {
  FlagSet flags("reload", FlagSet::OnError::Exit);
  flags.SetUsage([] { std::fwrite(ReloadUsage().data(), 1, ReloadUsage().size(), stdout); });
  flags.Parse(args);
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "quillmoth reload: unexpected argument %s\n", flags.Args().front().c_str());
    return 2;
  }
  auto [dir, derr] = ControlSocketDir();
  if (derr) {
    std::fprintf(stderr, "quillmoth reload: %s\n", TerminalSafe(derr.text()).c_str());
    return 1;
  }
  size_t asked = 0;
  bool all_ok = true;
  for (const std::string& socket : LiveControlSockets(dir)) {
    auto [answer, err] = AskControlSocket(socket, "GET", "/api/status");
    if (err) {
      // A process that ended meanwhile has removed its socket; one that is still
      // there but does not answer is hung (or stopped), and may be an `up`.
      if (::access(socket.c_str(), F_OK) != 0) continue;
      std::fprintf(stderr, "quillmoth reload: %s: did not answer: %s\n", socket.c_str(), TerminalSafe(err.text()).c_str());
      all_ok = false;
      continue;
    }
    const Json status = parse_object(answer.body);
    if (answer.status != 200 || status.is_discarded() || !status["process"].is_object()) {
      std::fprintf(stderr, "quillmoth reload: %s: /api/status: not a status answer\n", socket.c_str());
      all_ok = false;
      continue;
    }
    if (text_at(status["process"], "command") != "up") continue;
    ++asked;
    if (!reload_one(socket, status["process"])) all_ok = false;
  }
  std::fflush(stdout);
  if (asked == 0 && all_ok) {
    std::fprintf(stderr, "No running quillmoth up\n");
    return 1;
  }
  return all_ok ? 0 : 1;
}

}  // namespace quillmoth::app
