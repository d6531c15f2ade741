// Reading a server's frames: what one read delivers (never two messages), control frames
// between fragments, every length form, input arriving a byte at a time, and the
// violations a client must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws/frame_reader.hpp"

namespace quillmoth::ws {
namespace {

using Kind = FrameReader::Step::Kind;

// One unmasked frame: first byte `b0` (FIN, RSV, opcode), the payload length in the
// shortest form unless `form` (7, 16 or 64) says otherwise.
std::string frame(uint8_t b0, const std::string& payload, int form = 0) {
  const uint64_t n = payload.size();
  if (form == 0) form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  std::string f(1, static_cast<char>(b0));
  if (form == 7) {
    f += static_cast<char>(n);
  } else if (form == 16) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  return f + payload;
}

// What the reader makes of `input` given in pieces of `piece` bytes, reads of at most
// `read_size`: "d:<bytes>" per data read, "c<opcode>:<payload>" per control frame,
// "fail:<text>" at the end for a violation.
std::vector<std::string> run(const std::string& input, size_t piece, size_t read_size = 1 << 20) {
  FrameReader r;
  std::vector<std::string> out;
  std::vector<uint8_t> buf(read_size);
  size_t at = 0;
  for (;;) {
    auto s = r.Next(buf);
    switch (s.kind) {
      case Kind::Data:
        out.push_back("d:" + std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(s.n)));
        continue;
      case Kind::Control:
        out.push_back("c" + std::to_string(s.opcode) + ":" + std::string(s.payload.begin(), s.payload.end()));
        continue;
      case Kind::Failed:
        out.push_back("fail:" + std::string(s.err.text()));
        return out;
      case Kind::NeedInput:
        break;
    }
    if (at == input.size()) return out;
    auto space = r.Space();
    const size_t n = std::min({piece, space.size(), input.size() - at});
    std::copy_n(input.data() + at, n, space.data());
    r.Commit(n);
    at += n;
  }
}

TEST(FrameReader, DeliversMessagesOneReadAtATime) {
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string input;
    size_t read_size;
    std::vector<std::string> want;
  } cases[] = {
      {"two messages", frame(0x82, "hello") + frame(0x82, "world"), 1 << 20, {"d:hello", "d:world"}},
      {"a long message in short reads", frame(0x82, "0123456789"), 4, {"d:0123", "d:4567", "d:89"}},
      {"fragments joined, control frames between",
       frame(0x02, "ab") + frame(0x89, "p") + frame(0x00, "cd") + frame(0x8A, "") + frame(0x80, "ef") +
           frame(0x82, "next"),
       1 << 20,
       {"d:ab", "c9:p", "d:cd", "c10:", "d:ef", "d:next"}},
      {"empty message and empty fragments", frame(0x82, "") + frame(0x02, "") + frame(0x80, "z"), 1 << 20,
       {"d:", "d:z"}},
      {"text is delivered as bytes", frame(0x81, "caf\xc3\xa9"), 1 << 20, {"d:caf\xc3\xa9"}},
      {"16- and 64-bit lengths", frame(0x82, std::string(126, 'a')) + frame(0x82, big), 1 << 20,
       {"d:" + std::string(126, 'a'), "d:" + big}},
      {"close", frame(0x88, std::string("\x03\xe9", 2) + "bye"), 1 << 20, {"c8:\x03\xe9" "bye"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input, c.input.size(), c.read_size), c.want);
    // A byte at a time, the same bytes arrive, in the same order, in as many reads.
    std::string whole, joined;
    for (const auto& s : c.want) whole += s.substr(0, 2) == "d:" ? s.substr(2) : "|" + s + "|";
    for (const auto& s : run(c.input, 1, c.read_size)) joined += s.substr(0, 2) == "d:" ? s.substr(2) : "|" + s + "|";
    EXPECT_EQ(joined, whole);
  }
}

TEST(FrameReader, RefusesWhatAServerMayNotSend) {
  const std::string masked = std::string("\x82\x81", 2) + "abcd" + "x";
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    std::string delivered = "ok";
  } cases[] = {
      {"masked", masked, "websocket: the server sent a masked frame"},
      {"reserved bit", frame(0xC2, "x"), "websocket: reserved bits set in a frame"},
      {"unknown opcode", frame(0x83, "x"), "websocket: unknown opcode 3"},
      {"fragmented ping", frame(0x09, "x"), "websocket: fragmented control frame"},
      {"long ping", frame(0x89, std::string(126, 'p')), "websocket: control frame longer than 125 bytes"},
      {"continuation first", frame(0x80, "x"), "websocket: continuation frame without a message"},
      {"message inside a message", frame(0x02, "a") + frame(0x82, "b"),
       "websocket: new message inside a fragmented one", "oka"},
      {"16-bit length under 126", frame(0x82, "short", 16), "websocket: frame length not in its shortest form"},
      {"64-bit length under 65536", frame(0x82, "short", 64), "websocket: frame length not in its shortest form"},
      {"64-bit length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
       "websocket: frame length not in its shortest form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Good data before the fault is delivered, whole or in pieces; the fault then stays.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      auto got = run(frame(0x82, "ok") + c.input, piece);
      std::string before;
      for (size_t i = 0; i + 1 < got.size(); i++) before += got[i].substr(2);
      EXPECT_EQ(before, c.delivered);
      EXPECT_EQ(got.back(), "fail:" + c.error);
    }
  }
}

TEST(FrameReader, PayloadOfALongFrameMayBypassTheBuffer) {
  FrameReader r;
  std::vector<uint8_t> buf(64);
  auto feed = [&](const std::string& bytes) {
    auto space = r.Space();
    std::copy(bytes.begin(), bytes.end(), space.begin());
    r.Commit(bytes.size());
  };
  auto next = [&] {
    auto s = r.Next(buf);
    return s.kind == Kind::Data ? "d:" + std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(s.n))
                                : s.kind == Kind::NeedInput ? std::string("need") : std::string("other");
  };
  feed(frame(0x02, std::string(100, 'x')).substr(0, 2 + 10));  // a fragment's head and 10 bytes
  EXPECT_EQ(r.DirectRoom(), 0u);  // bytes wait here first
  EXPECT_EQ(next(), "d:" + std::string(10, 'x'));
  EXPECT_EQ(next(), "need");
  EXPECT_EQ(r.DirectRoom(), 90u);
  r.Took(60);
  EXPECT_EQ(r.DirectRoom(), 30u);
  r.Took(30);
  EXPECT_EQ(r.DirectRoom(), 0u);
  // The message goes on in its next frame; then a new message begins.
  feed(frame(0x80, "end") + frame(0x82, "new"));
  EXPECT_EQ(next(), "d:end");
  EXPECT_EQ(next(), "d:new");
  EXPECT_EQ(next(), "need");
}

}  // namespace
}  // namespace quillmoth::ws
