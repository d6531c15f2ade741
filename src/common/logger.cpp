#include "common/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/json_writer.hpp"

namespace quillmoth::common {
namespace {

// QUILLMOTH_LOG_FORMAT=json: every line is one JSON object
// {"time":..., "level":..., "prefix":..., "msg":...}. Read once, at the first line.
bool json_lines() {
  static const bool on = [] {
    const char* v = std::getenv("QUILLMOTH_LOG_FORMAT");
    return v != nullptr && std::string_view(v) == "json";
  }();
  return on;
}

// The level of the line a Logger is about to write. Infof and Debugf (inline in the
// header) ask IsInfo or IsDebug right before they format and write, on the same
// thread, so the last switch asked for names the level.
thread_local const char* asked_level = "info";

void write_stderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// RFC 3339 local time with microseconds: 2026-12-16T09:41:07.123456+01:00.
std::string rfc3339_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06ld", ts.tv_nsec / 1000));
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 60, off % 60));
  }
  return std::string(buf, n);
}

// Lines that report an error carry the level "error" in JSON: the process log's
// "Error: ..." lines and the connection loop's "Connection error: ...".
const char* level_of(const char* level, std::string_view msg) {
  if (std::string_view(level) != "info") return level;
  if (msg.starts_with("Error") || msg.starts_with("Connection error")) return "error";
  return level;
}

void write_json_line(const char* level, std::string_view prefix, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line;
  line.reserve(msg.size() + prefix.size() + 96);
  line += "{\"time\":\"";
  line += rfc3339_now();
  line += "\",\"level\":\"";
  line += level_of(level, msg);
  line += "\",\"prefix\":";
  AppendJSONString(line, prefix);
  line += ",\"msg\":";
  AppendJSONString(line, msg);
  line += "}\n";
  write_stderr(line);
}

void write_plain_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[32];
  size_t n = std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(head, n);
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  write_stderr(line);
}

}  // namespace

void WriteLogLine(std::string_view text) {
  if (json_lines()) {
    write_json_line("info", "", text);
  } else {
    write_plain_line(text);
  }
}

Logger Logger::NewLogger(std::string prefix) {
  Logger l;
  l.prefix_ = std::move(prefix);
  l.own_ = std::make_shared<Switches>();
  return l;
}

bool Logger::IsInfo() const {
  asked_level = "info";
  return own_->info || (shared_ && shared_->info);
}
bool Logger::IsDebug() const {
  asked_level = "debug";
  return own_->debug || (shared_ && shared_->debug);
}

Logger Logger::fork(std::string suffix) const {
  Logger l;
  l.prefix_ = prefix_ + ": " + suffix;
  l.own_ = std::make_shared<Switches>();
  l.own_->info = own_->info.load();
  l.own_->debug = own_->debug.load();
  l.shared_ = shared_ ? shared_ : own_;
  return l;
}

void Logger::write(const std::string& message) const {
  if (json_lines()) {
    write_json_line(asked_level, prefix_, message);
    return;
  }
  std::string text;
  text.reserve(prefix_.size() + 2 + message.size());
  text.append(prefix_).append(": ").append(message);
  WriteLogLine(text);
}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void FatalText(std::string_view text) {
  if (json_lines()) {
    write_json_line("fatal", "", text);
  } else {
    write_plain_line(text);
  }
  ExitNow(1);
}

}  // namespace quillmoth::common
