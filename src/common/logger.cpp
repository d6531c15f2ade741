/*
 * Writes log lines to standard error, as plain text with a local timestamp or as one JSON object
 * per line. WriteLogLine and Logger::write first offer the message to an optional tap and do not
 * consult the info and debug switches themselves. Forked loggers combine their own switches with
 * those of the root logger. FatalText bypasses the tap and ends the process through ExitNow.
 */
#include "common/logger.hpp"

#include <unistd.h>

#include <atomic>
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

std::atomic<LogTap> tap{nullptr};
std::atomic<void*> tap_arg{nullptr};

void to_tap(LogLevel level, std::string_view prefix, std::string_view msg) {
  LogTap t = tap.load(std::memory_order_acquire);
  if (t == nullptr) return;
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  t(tap_arg.load(std::memory_order_acquire), level, prefix, msg);
}

void write_stderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is retried; any other error drops the rest, as there is nowhere left to
    // report it.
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
  // The offset is reduced to minutes and its sign split off first, since division would leave a
  // minus on both parts: -12600 seconds is -210 minutes and prints as -03:30.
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

void write_json_line(const char* level, std::string_view prefix, std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string line;
  line.reserve(msg.size() + prefix.size() + 96);
  line += "{\"time\":\"";
  line += rfc3339_now();
  line += "\",\"level\":\"";
  // The level goes in unescaped, so it must be a plain word; prefix and message are escaped.
  line += level;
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
  // Adds a newline only if the text lacks one, so callers may pass either form.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  write_stderr(line);
}

}  // namespace

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Error:
      return "error";
    case LogLevel::Info:
      break;
  }
  return "info";
}

void SetLogTap(LogTap t, void* arg) {
  // The argument is stored before the function, and to_tap loads them in the opposite order. A
  // thread that sees a newly set function therefore also sees the argument stored ahead of it.
  tap_arg.store(arg, std::memory_order_release);
  tap.store(t, std::memory_order_release);
}

void WriteLogLine(std::string_view text) {
  // The process log's "Error: ..." lines come from plain Logf calls.
  WriteLogLine(text, text.starts_with("Error") ? LogLevel::Error : LogLevel::Info);
}

void WriteLogLine(std::string_view text, LogLevel level) {
  to_tap(level, "", text);
  if (json_lines()) {
    write_json_line(LevelName(level), "", text);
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
  // Either switch is enough, so turning the root off does not silence a fork whose own switch is
  // on.
  return own_->info || (shared_ && shared_->info);
}
bool Logger::IsDebug() const {
  return own_->debug || (shared_ && shared_->debug);
}

Logger Logger::fork(std::string suffix) const {
  Logger l;
  l.prefix_ = prefix_ + ": " + suffix;
  l.own_ = std::make_shared<Switches>();
  // The switches are copied by value: later changes to the parent's own switches do not alter this
  // copy.
  l.own_->info = own_->info.load();
  l.own_->debug = own_->debug.load();
  // A fork of a fork keeps pointing at the root's switches, not at its direct parent's, so one
  // change at the root reaches all descendants.
  l.shared_ = shared_ ? shared_ : own_;
  return l;
}

void Logger::write(LogLevel level, const std::string& message) const {
  to_tap(level, prefix_, message);
  if (json_lines()) {
    write_json_line(LevelName(level), prefix_, message);
    return;
  }
  std::string text;
  text.reserve(prefix_.size() + 2 + message.size());
  text.append(prefix_).append(": ").append(message);
  write_plain_line(text);
}

namespace {
std::atomic<void (*)()> exit_hook{nullptr};
void run_exit_hook() {
  // The exchange clears the hook before calling it, so a hook that has run from ExitNow or at
  // normal exit does not run again.
  if (auto hook = exit_hook.exchange(nullptr)) hook();
}
}  // namespace

void SetExitHook(void (*hook)()) {
  exit_hook.store(hook);
  // The static limits registration to the first call; later calls only replace the stored hook.
  static const bool registered = std::atexit(run_exit_hook) == 0;
  (void)registered;
}

void ExitNow(int status) {
  // _exit skips atexit handlers and stdio flushing, so both jobs are done by hand first.
  run_exit_hook();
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
