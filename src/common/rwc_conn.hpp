#pragma once
// Any byte stream seen as a network connection: addresses are empty, deadlines are
// accepted and ignored. Lets a component that wants a connection serve an SSH channel.
#include "common/stream.hpp"

namespace quillmoth::common {

class RWCConn final : public Conn {
 public:
  explicit RWCConn(StreamPtr stream) : stream_(std::move(stream)) {}
  awaitable<IoResult> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  awaitable<IoResult> Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  Error Close() override { return stream_->Close(); }
  Error CloseWrite() override { return stream_->CloseWrite(); }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  static constexpr const char* Network() { return "tcp"; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

 private:
  StreamPtr stream_;
};

inline std::shared_ptr<Conn> NewRWCConn(StreamPtr stream) { return std::make_shared<RWCConn>(std::move(stream)); }

}  // namespace quillmoth::common
