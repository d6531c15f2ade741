#pragma once
// Standard input and output as one stream. Close does nothing, so the stream can be
// joined to one target after another. Reads and writes block on a helper thread, so
// any kind of file (terminal, pipe, regular file) works.
#include "net/core_types.hpp"

namespace quillmoth::net {

class StdioStream final : public ByteStream {
 public:
  awaitable<IoResult> Read(std::span<uint8_t> buf) override;
  awaitable<IoResult> Write(std::span<const uint8_t> data) override;
  Error Close() override { return {}; }
};

// The process-wide instance.
StdioStream& Stdio();

}  // namespace quillmoth::net
