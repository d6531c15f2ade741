#pragma once
// A gzip-compressed tar archive (POSIX ustar) built in memory: small support files
// only, written by their owner in one piece.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmoth::diagnose {

class TarWriter {
 public:
  explicit TarWriter(std::time_t mtime) : mtime_(mtime) {}
  // Adds a regular file (mode 0600); the name is at most 100 bytes, relative, without
  // "..": an error otherwise.
  common::Error Add(std::string_view name, std::string_view content);
  // The archive: the files, the two empty end blocks, gzip around it all.
  common::Result<std::string> Finish();

 private:
  std::time_t mtime_;
  std::string tar_;
};

}  // namespace quillmoth::diagnose
