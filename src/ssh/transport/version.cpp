/*
 * Finds the server's version line in a byte stream that may arrive in pieces of any size. Feed
 * carries the partial line and its counters from call to call, drops lines that do not start with
 * "SSH-", and reports how many bytes it used.
 */
#include "ssh/transport/version.hpp"

#include "common/format.hpp"

namespace quillmoth::ssh::transport {

VersionReader::Result VersionReader::Feed(std::span<const uint8_t> data) {
  Result res;
  // Consumed stays 0 here, so all of data belongs to the packets.
  if (done_) {
    res.status = Status::Done;
    return res;
  }
  for (size_t i = 0; i < data.size(); i++) {
    char c = static_cast<char>(data[i]);
    if (++bytes_ > kMaxPreBannerBytes + kMaxVersionLine) {
      res.status = Status::Failed;
      res.err = common::Error::New("ssh: too much data before the server's version line");
      return res;
    }
    if (c != '\n') {
      if (line_.size() + 1 >= kMaxVersionLine) {  // leaves room for the LF
        res.status = Status::Failed;
        res.err = common::Error::New("ssh: server version line too long");
        return res;
      }
      line_.push_back(c);
      continue;
    }
    // A line ending in a bare LF is accepted too.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.starts_with("SSH-")) {
      if (!line_.starts_with("SSH-2.0-") && !line_.starts_with("SSH-1.99-")) {
        res.status = Status::Failed;
        res.err = common::Error::New("ssh: incompatible server version: " + common::Printable(line_));
        return res;
      }
      version_ = std::move(line_);
      done_ = true;
      res.status = Status::Done;
      // i + 1 includes the LF, so the packets begin right behind it.
      res.consumed = i + 1;
      return res;
    }
    line_.clear();
    // 64 skipped lines pass; the 65th fails.
    if (++lines_ > kMaxPreBannerLines) {
      res.status = Status::Failed;
      res.err = common::Error::New("ssh: too many lines before the server's version line");
      return res;
    }
  }
  res.consumed = data.size();
  return res;
}

}  // namespace quillmoth::ssh::transport
