/*
 * Turns inotify events about one file, or the file its link names, into a single callback per
 * burst of changes. Start opens the descriptor and spawns the reading loop, which filters events,
 * resolves the link again and bumps a counter. A second coroutine waits until that counter holds
 * still, then calls back. Both use the counter and the settling flag without a lock, so the
 * executor must not run them in parallel.
 */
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
namespace {

// Written in place (close after write), renamed or moved here, created, deleted.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

// A bare "tunnels.toml" gives "." and "tunnels.toml", as inotify needs a folder to watch.
std::pair<std::string, std::string> folder_and_name(const std::filesystem::path& p) {
  return {p.has_parent_path() ? p.parent_path().string() : ".", p.filename().string()};
}

}  // namespace

FileWatcher::FileWatcher(const Executor& ex, std::string path, common::Duration settle, common::Duration longest,
                         std::function<void()> changed)
    : ex_(ex), path_(std::move(path)), settle_(settle), longest_(longest), changed_(std::move(changed)), events_(ex) {}

common::Error FileWatcher::Start() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return common::Error::New(common::Sprintf("inotify: %s", common::ErrnoText(errno)));
  auto [dir, name] = folder_and_name(path_);
  file_ = {::inotify_add_watch(fd_, dir.c_str(), kMask), name};
  if (file_.wd < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    return common::Error::New(common::Sprintf("watching %s: %s", dir, common::ErrnoText(e)));
  }
  followTarget();
  events_.assign(fd_);
  common::Spawn(ex_, readEvents());
  return {};
}

void FileWatcher::followTarget() {
  std::error_code ec;
  const bool link = std::filesystem::is_symlink(path_, ec);
  const std::filesystem::path target = link ? std::filesystem::weakly_canonical(path_, ec) : std::filesystem::path();
  Interest next;
  if (link && !ec) {
    auto [dir, name] = folder_and_name(target);
    // inotify returns the same descriptor for a folder it already watches, so a target beside its
    // link shares file_.wd; the check below then keeps that watch.
    next = {::inotify_add_watch(fd_, dir.c_str(), kMask), name};
  }
  // The folder of the former target, unless it is still watched for a reason.
  if (target_.wd >= 0 && target_.wd != next.wd && target_.wd != file_.wd) ::inotify_rm_watch(fd_, target_.wd);
  // When the target's folder cannot be watched, only the link's own name is followed.
  target_ = next.wd >= 0 ? next : Interest{};
}

bool FileWatcher::concernsFile(const char* data, size_t size) const {
  bool found = false;
  for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event ev;
    // Copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&ev, data + at, sizeof ev);
    if (ev.mask & IN_Q_OVERFLOW) found = true;  // events were dropped: one may have been ours
    if (ev.len > 0 && at + sizeof ev + ev.len <= size) {
      const char* text = data + at + sizeof ev;
      // The kernel pads names with NULs: "a.toml" may come with a length of 16, and only its 6
      // characters may be compared.
      const std::string name(text, ::strnlen(text, ev.len));
      for (const Interest* i : {&file_, &target_}) {
        if (i->wd >= 0 && i->wd == ev.wd && i->name == name) found = true;
      }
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
      common::Logf("Watching %s ended: %s", path_, ec.message());
      co_return;
    }
    if (!concernsFile(buf.data(), n)) continue;
    followTarget();  // the link itself may have been replaced
    ++generation_;
    // One settling task at a time; later events only raise the counter, which the running task
    // notices.
    if (!settling_) {
      settling_ = true;
      common::Spawn(ex_, settleThenCall());
    }
  }
}

// With a settling time of 200 ms and changes at 0 and 150 ms, the wait ending at 200 sees a moved
// counter, the one ending at 400 does not, and the callback runs then.
awaitable<void> FileWatcher::settleThenCall() {
  asio::steady_timer timer(ex_);
  const auto latest = std::chrono::steady_clock::now() + longest_;
  uint64_t seen;
  do {
    seen = generation_;
    // Cut to the time left, so that the last wait does not run past `latest`.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(settle_, latest - std::chrono::steady_clock::now()));
    co_await timer.async_wait(kUse);
  } while (seen != generation_ && std::chrono::steady_clock::now() < latest);
  // Cleared before the callback, so that a change read from here on starts a new task.
  settling_ = false;
  changed_();
}

}  // namespace quillmoth::app
