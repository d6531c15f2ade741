#include "ws/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace quillmoth::ws {

namespace {
constexpr size_t kMaxControlPayload = 125;
// A control frame is read only whole: its head and payload fit in this many bytes.
constexpr size_t kMaxControlFrame = 2 + kMaxControlPayload;

bool known_opcode(uint8_t op) {
  switch (op) {
    case kOpContinuation:
    case kOpText:
    case kOpBinary:
    case kOpClose:
    case kOpPing:
    case kOpPong:
      return true;
  }
  return false;
}
}  // namespace

std::span<uint8_t> FrameReader::Space() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ > kBufferSize / 2) {
    // Input is asked for only when what is left is a partial head or control frame (the
    // payload of data frames leaves as soon as it is at hand): a few bytes to move.
    std::memmove(buf_.get(), buf_.get() + begin_, Available());
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, kBufferSize - end_};
}

void FrameReader::Commit(size_t n) { end_ += n; }

void FrameReader::Took(size_t n) {
  frame_left_ -= n;
  if (frame_left_ > 0) return;
  in_frame_ = false;
  if (frame_fin_) in_message_ = false;
}

FrameReader::HeadStatus FrameReader::ParseHead(Head& h, common::Error& err) const {
  const uint8_t* p = buf_.get() + begin_;
  const size_t have = Available();
  if (have < 2) return HeadStatus::NeedMore;
  h.fin = (p[0] & 0x80) != 0;
  h.opcode = p[0] & 0x0F;
  if ((p[0] & 0x70) != 0) {
    err = common::Error::New("websocket: reserved bits set in a frame");
    return HeadStatus::Bad;
  }
  if (!known_opcode(h.opcode)) {
    err = common::Errorf("websocket: unknown opcode %d", h.opcode);
    return HeadStatus::Bad;
  }
  if ((p[1] & 0x80) != 0) {
    err = common::Error::New("websocket: the server sent a masked frame");
    return HeadStatus::Bad;
  }
  const uint8_t len7 = p[1] & 0x7F;
  h.size = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  if (have < h.size) return HeadStatus::NeedMore;
  if (len7 == 126) {
    h.length = (uint64_t{p[2]} << 8) | p[3];
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 2; i < 10; i++) h.length = (h.length << 8) | p[i];
  } else {
    h.length = len7;
  }
  if ((len7 == 126 && h.length < 126) || (len7 == 127 && (h.length <= 0xFFFF || h.length >> 63))) {
    err = common::Error::New("websocket: frame length not in its shortest form");
    return HeadStatus::Bad;
  }
  if (h.opcode >= kOpClose) {
    if (!h.fin) {
      err = common::Error::New("websocket: fragmented control frame");
      return HeadStatus::Bad;
    }
    if (h.length > kMaxControlPayload) {
      err = common::Error::New("websocket: control frame longer than 125 bytes");
      return HeadStatus::Bad;
    }
  } else if ((h.opcode == kOpContinuation) != in_message_) {
    err = common::Error::New(in_message_ ? "websocket: new message inside a fragmented one"
                                         : "websocket: continuation frame without a message");
    return HeadStatus::Bad;
  }
  return HeadStatus::Ok;
}

FrameReader::Step FrameReader::Next(std::span<uint8_t> out) {
  if (failed_) return Step::Failed(fail_err_);
  size_t n = 0;
  for (;;) {
    if (in_frame_) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(frame_left_, std::min(Available(), out.size() - n)));
      if (k > 0) std::memcpy(out.data() + n, buf_.get() + begin_, k);
      begin_ += k;
      n += k;
      frame_left_ -= k;
      if (frame_left_ > 0) {
        // The reader's buffer is full, or the rest has not come yet.
        return n > 0 || out.empty() ? Step::Data(n) : Step::NeedInput();
      }
      in_frame_ = false;
      if (frame_fin_) {
        in_message_ = false;
        return Step::Data(n);
      }
    }
    Head h{};
    common::Error err;
    switch (!buf_ ? HeadStatus::NeedMore : ParseHead(h, err)) {
      case HeadStatus::NeedMore:
        return n > 0 ? Step::Data(n) : Step::NeedInput();
      case HeadStatus::Bad:
        if (n > 0) return Step::Data(n);  // what came before the fault is good
        failed_ = true;
        fail_err_ = err;
        return Step::Failed(err);
      case HeadStatus::Ok:
        break;
    }
    if (h.opcode >= kOpClose) {
      // Data copied so far goes first; the control frame waits for the next call.
      if (n > 0) return Step::Data(n);
      if (Available() < h.size + h.length) {
        static_assert(kMaxControlFrame <= kBufferSize);
        return Step::NeedInput();
      }
      const uint8_t* payload = buf_.get() + begin_ + h.size;
      begin_ += h.size + h.length;
      return Step::Control(h.opcode, {payload, static_cast<size_t>(h.length)});
    }
    begin_ += h.size;
    in_message_ = true;
    in_frame_ = true;
    frame_fin_ = h.fin;
    frame_left_ = h.length;
  }
}

}  // namespace quillmoth::ws
