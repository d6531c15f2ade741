// Masking fused with the copy gives the bytes the plain definition gives, for every
// length around the block sizes and every alignment of source and destination.
#include <gtest/gtest.h>

#include <vector>

#include "ws/frame_mask.hpp"

namespace quillmoth::ws {
namespace {

TEST(MaskCopy, MatchesTheDefinitionAtEveryLengthAndAlignment) {
  const MaskKey key{0x12, 0xa5, 0x00, 0xff};
  std::vector<uint8_t> src(2000), dst(2000);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 79, 128, 1000, 1234}) {
    for (size_t from : {0, 1, 3}) {
      for (size_t to : {0, 2, 5}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " from " << from << " to " << to);
        std::fill(dst.begin(), dst.end(), 0xee);
        MaskCopy(dst.data() + to, src.data() + from, n, key);
        for (size_t i = 0; i < n; i++) {
          ASSERT_EQ(dst[to + i], src[from + i] ^ key[i % 4]) << "at " << i;
        }
        EXPECT_EQ(dst[to + n], 0xee);  // nothing past the end
        if (to > 0) {
          EXPECT_EQ(dst[to - 1], 0xee);
        }
      }
    }
  }
}

// The three length forms, at their edges: 7 bits, 16 bits, 64 bits, then the key.
TEST(PutFrameHead, LengthFormsAtTheirEdges) {
  const MaskKey key{1, 2, 3, 4};
  const struct {
    size_t payload;
    std::vector<uint8_t> head;
  } cases[] = {
      {0, {0x82, 0x80, 1, 2, 3, 4}},
      {125, {0x82, 0x80 | 125, 1, 2, 3, 4}},
      {126, {0x82, 0x80 | 126, 0, 126, 1, 2, 3, 4}},
      {65535, {0x82, 0x80 | 126, 0xff, 0xff, 1, 2, 3, 4}},
      {65536, {0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    uint8_t out[kMaxFrameHead + 1];
    const size_t n = PutFrameHead(out, c.payload, key);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.head) << "payload " << c.payload;
  }
}

}  // namespace
}  // namespace quillmoth::ws
