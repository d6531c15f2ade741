#pragma once
// Follows the tunnels file of `up` on disk: inotify on its folder, so that an editor
// that writes a temporary file and renames it over the old one is seen as well as one
// that writes in place. Changes that follow one another within the settling time are
// taken as one: `changed` runs once, that long after the last of them.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <string>

#include "common/asio.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace quillmoth::app {

class FileWatcher {
 public:
  FileWatcher(const Executor& ex, std::string path, common::Duration settle, std::function<void()> changed);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching; an error when the folder cannot be watched (the caller goes on
  // without it).
  common::Error Start();

 private:
  awaitable<void> readEvents();
  awaitable<void> settleThenCall();
  // True when one of the events in `data` is about the file's name.
  bool concernsFile(const char* data, size_t size) const;

  Executor ex_;
  std::string dir_, name_;
  common::Duration settle_;
  std::function<void()> changed_;
  asio::posix::stream_descriptor events_;
  uint64_t generation_ = 0;  // bumped by every event about the file
  bool settling_ = false;
};

}  // namespace quillmoth::app
