#include "common/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace quillmoth::common {

void WriteLogLine(std::string_view text) {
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

Logger Logger::NewLogger(std::string prefix) {
  Logger l;
  l.prefix_ = std::move(prefix);
  l.own_ = std::make_shared<Switches>();
  return l;
}

bool Logger::IsInfo() const { return own_->info || (shared_ && shared_->info); }
bool Logger::IsDebug() const { return own_->debug || (shared_ && shared_->debug); }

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
  WriteLogLine(text);
  ExitNow(1);
}

}  // namespace quillmoth::common
