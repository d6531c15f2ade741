#pragma once
// The prefixed line logger every object carries. A line reads
// "2023/08/01 15:47:07 client: tun: conn#3: Open [1/3]" and is handed to standard
// error in one write. Forks lengthen the prefix and share the root's switches.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/format.hpp"

namespace quillmoth::common {

// The level a line is written at, given by the call that writes it; the JSON lines
// and the live view's log show it.
enum class LogLevel { Info, Debug, Error };
const char* LevelName(LogLevel level);

// Writes one line on standard error led by the local date and time; adds a line feed
// unless the text ends with one. Safe from any thread. A process-log line at the
// default level that reads "Error..." is an error line.
void WriteLogLine(std::string_view text);
void WriteLogLine(std::string_view text, LogLevel level);

// Also hands every line written from now on, without its date, to `tap` (a live
// view's log), on the writing thread. Set once, before other threads log; null stops.
using LogTap = void (*)(void* arg, LogLevel level, std::string_view prefix, std::string_view msg);
void SetLogTap(LogTap tap, void* arg);

class Logger {
 public:
  // A root logger with both switches off.
  static Logger NewLogger(std::string prefix);

  bool IsInfo() const;
  bool IsDebug() const;
  // The logger's own switches; forks see the root's switches too.
  void SetInfo(bool on) { own_->info = on; }
  void SetDebug(bool on) { own_->debug = on; }
  bool OwnDebug() const { return own_->debug; }

  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (IsInfo()) write(LogLevel::Info, Sprintf(format, args...));
  }
  // An info-switch line that reports an error: written when Infof would be.
  template <typename... Args>
  void ErrorLinef(std::string_view format, const Args&... args) const {
    if (IsInfo()) write(LogLevel::Error, Sprintf(format, args...));
  }
  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (IsDebug()) write(LogLevel::Debug, Sprintf(format, args...));
  }
  // An error whose text is the prefix, ": " and the message; %w keeps its cause.
  template <typename... Args>
  Error Errorf(std::string_view format, const Args&... args) const {
    Error inner = common::Errorf(format, args...);
    std::string text = prefix_ + ": " + inner.text();
    return inner.cause() ? Error::Wrap(std::move(text), inner.cause()) : Error::New(std::move(text));
  }
  template <typename... Args>
  Logger Fork(std::string_view format, const Args&... args) const {
    return fork(Sprintf(format, args...));
  }

 private:
  struct Switches {
    std::atomic<bool> info{false};
    std::atomic<bool> debug{false};
  };
  Logger() = default;
  Logger fork(std::string suffix) const;
  void write(LogLevel level, const std::string& message) const;

  std::string prefix_;
  std::shared_ptr<Switches> own_;
  std::shared_ptr<Switches> shared_;  // the root's switches; empty for a root
};

// The process log: lines without a prefix.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  WriteLogLine(Sprintf(format, args...));
}

// One process-log line, then the process ends at once with status 1.
[[noreturn]] void FatalText(std::string_view text);
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  FatalText(Sprintf(format, args...));
}

// Ends the process at once with the given status; standard output is flushed first,
// and the exit hook (files of the process to remove) runs.
[[noreturn]] void ExitNow(int status);
// Runs `hook` in ExitNow and at a normal exit of the process. One hook; set once.
void SetExitHook(void (*hook)());

}  // namespace quillmoth::common
