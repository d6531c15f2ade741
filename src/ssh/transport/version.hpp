#pragma once
// The version exchange (RFC 4253 section 4.2) without I/O: collects the server's
// lines until its identification line, skipping the lines a server may send first.
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace quillmoth::ssh::transport {

inline constexpr size_t kMaxVersionLine = 255;  // with CR LF
inline constexpr size_t kMaxPreBannerLines = 64;
inline constexpr size_t kMaxPreBannerBytes = 16 * 1024;

class VersionReader {
 public:
  enum class Status { NeedMore, Done, Failed };
  struct Result {
    Status status = Status::NeedMore;
    size_t consumed = 0;  // bytes of `data` used; the rest belongs to the packets
    common::Error err;
  };
  // Consumes bytes up to the end of the identification line.
  Result Feed(std::span<const uint8_t> data);
  // The server's identification line without CR LF.
  const std::string& version() const { return version_; }

 private:
  std::string line_, version_;
  size_t lines_ = 0, bytes_ = 0;
  bool done_ = false;
};

}  // namespace quillmoth::ssh::transport
