// The columns of `status --requests`: cut and padded by characters, never inside one.
#include <gtest/gtest.h>

#include "app/operate/inspect/requests_status.hpp"

namespace quillmoth::app {
namespace {

TEST(FitColumn, CutsAndPadsByCharacters) {
  const struct {
    std::string in;
    size_t width;
    std::string out;
  } cases[] = {
      {"GET", 7, "GET    "},
      {"/exactly", 8, "/exactly"},
      {"/longer-than", 8, "/longer~"},
      // Two-byte characters: a byte count would pad short and cut "é" in two.
      {"/caf\xc3\xa9", 7, "/caf\xc3\xa9  "},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9\xc3\xa9\xc3\xa9~"},
      {"/\xf0\x9f\x90\x9b\xf0\x9f\x90\x9b\xf0\x9f\x90\x9b", 3, "/\xf0\x9f\x90\x9b~"},
      {"", 3, "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(FitColumn(c.in, c.width), c.out) << c.in;
}

}  // namespace
}  // namespace quillmoth::app
