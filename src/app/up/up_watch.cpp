#include "app/up/up_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "common/error_text.hpp"
#include "common/format.hpp"
#include "common/logger.hpp"
#include "common/tasks.hpp"

namespace quillmoth::app {

FileWatcher::FileWatcher(const Executor& ex, std::string path, common::Duration settle, std::function<void()> changed)
    : ex_(ex), settle_(settle), changed_(std::move(changed)), events_(ex) {
  const std::filesystem::path p(path);
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  name_ = p.filename().string();
}

common::Error FileWatcher::Start() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return common::Error::New(common::Sprintf("inotify: %s", common::ErrnoText(errno)));
  // Written in place (close after write), renamed or moved here, created, deleted.
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
  if (::inotify_add_watch(fd, dir_.c_str(), mask) < 0) {
    const int e = errno;
    ::close(fd);
    return common::Error::New(common::Sprintf("watching %s: %s", dir_, common::ErrnoText(e)));
  }
  events_.assign(fd);
  common::Spawn(ex_, readEvents());
  return {};
}

bool FileWatcher::concernsFile(const char* data, size_t size) const {
  bool found = false;
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event ev;
    std::memcpy(&ev, data + at, sizeof ev);
    if (ev.len > 0 && at + sizeof ev + ev.len <= size) {
      const char* name = data + at + sizeof ev;
      if (name_ == std::string(name, ::strnlen(name, ev.len))) found = true;
    }
    at += sizeof ev + ev.len;
  }
  return found;
}

awaitable<void> FileWatcher::readEvents() {
  // Large enough for several events with names of NAME_MAX.
  std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buf;
  for (;;) {
    auto [ec, n] = co_await events_.async_read_some(asio::buffer(buf), kUse);
    if (ec) {
      common::Logf("Watching %s/%s ended: %s", dir_, name_, ec.message());
      co_return;
    }
    if (!concernsFile(buf.data(), n)) continue;
    ++generation_;
    if (!settling_) {
      settling_ = true;
      common::Spawn(ex_, settleThenCall());
    }
  }
}

awaitable<void> FileWatcher::settleThenCall() {
  asio::steady_timer timer(ex_);
  uint64_t seen;
  do {
    seen = generation_;
    timer.expires_after(settle_);
    co_await timer.async_wait(kUse);
  } while (seen != generation_);
  settling_ = false;
  changed_();
}

}  // namespace quillmoth::app
