#pragma once
// Reads the frames a server sends (RFC 6455 section 5) out of the bytes received: the
// payload of data messages goes straight into the reader's buffer, control frames
// (close, ping, pong) come out one at a time for the connection to answer. Checks what
// a client must check: no mask, no reserved bits (no extension is ever agreed), known
// opcodes, lengths in their shortest form, whole control frames of at most 125 bytes,
// continuations only inside a fragmented message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace quillmoth::ws {

enum Opcode : uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

class FrameReader {
 public:
  // The most received bytes kept at once.
  static constexpr size_t kBufferSize = 256 * 1024;

  // Where the next received bytes go, once Next asked for input (at least half the
  // buffer), then Commit(n) of them.
  std::span<uint8_t> Space();
  void Commit(size_t n);

  struct Step {
    enum class Kind {
      NeedInput,  // nothing more at hand
      Data,       // `n` payload bytes of the current message copied out; 0 only when
                  // a message of zero length ended
      Control,    // a close, ping or pong: `opcode`, `payload` (valid until the next call)
      Failed,     // a protocol violation: `err`; the connection is unusable
    } kind;
    size_t n = 0;
    uint8_t opcode = 0;
    std::span<const uint8_t> payload;
    common::Error err;

    static Step NeedInput() { return Step{Kind::NeedInput, 0, 0, {}, {}}; }
    static Step Data(size_t n) { return Step{Kind::Data, n, 0, {}, {}}; }
    static Step Control(uint8_t op, std::span<const uint8_t> p) { return Step{Kind::Control, 0, op, p, {}}; }
    static Step Failed(common::Error e) { return Step{Kind::Failed, 0, 0, {}, std::move(e)}; }
  };
  // Copies as much of the current data message as is at hand into `out` (never bytes
  // of two messages), or reports the next control frame.
  Step Next(std::span<uint8_t> out);

  // Bytes of the current data frame's payload that may be received straight into the
  // reader's buffer (when nothing else waits here), then Took(n) of them: a long
  // frame's payload needs no copy through this buffer.
  uint64_t DirectRoom() const { return in_frame_ && Available() == 0 ? frame_left_ : 0; }
  void Took(size_t n);

 private:
  struct Head {
    bool fin;
    uint8_t opcode;
    uint64_t length;
    size_t size;  // bytes of the head itself
  };
  enum class HeadStatus { Ok, NeedMore, Bad };
  HeadStatus ParseHead(Head& h, common::Error& err) const;
  size_t Available() const { return end_ - begin_; }

  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0, end_ = 0;
  bool in_message_ = false;  // a data message has begun and not ended
  bool in_frame_ = false;    // inside the payload of a data frame
  bool frame_fin_ = false;   // that frame ends its message
  uint64_t frame_left_ = 0;  // payload bytes of that frame still to come
  bool failed_ = false;
  common::Error fail_err_;
};

}  // namespace quillmoth::ws
