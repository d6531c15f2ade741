#pragma once
// Follows the tunnels file of `up` on disk: inotify on its folder, so that an editor
// that writes a temporary file and renames it over the old one is seen as well as one
// that writes in place. When the file is a symbolic link, the folder of the file it
// names is watched too (an edit of the target is a change), and the link is resolved
// again after every change. Changes that follow one another within the settling time
// are taken as one: `changed` runs once, that long after the last of them, but never
// later than `longest` after the first (a file written without a pause still gets
// applied). An overflow of the kernel's event queue may have lost a change: it counts
// as one.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <string>

#include "common/asio.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace quillmoth::app {

class FileWatcher {
 public:
  FileWatcher(const Executor& ex, std::string path, common::Duration settle, common::Duration longest,
              std::function<void()> changed);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching; an error when the folder cannot be watched (the caller goes on
  // without it).
  common::Error Start();

 private:
  // A name in a watched folder whose events are changes of the file.
  struct Interest {
    int wd = -1;
    std::string name;
  };
  awaitable<void> readEvents();
  awaitable<void> settleThenCall();
  // True when one of the events in `data` is about the file (or its target), or
  // tells that events were lost.
  bool concernsFile(const char* data, size_t size) const;
  // Watches the folder of the file the path's link names now (nothing when the path
  // is no link, or names nothing).
  void followTarget();

  Executor ex_;
  std::string path_;
  Interest file_, target_;
  common::Duration settle_, longest_;
  std::function<void()> changed_;
  int fd_ = -1;
  asio::posix::stream_descriptor events_;
  uint64_t generation_ = 0;  // bumped by every event about the file
  bool settling_ = false;
};

}  // namespace quillmoth::app
