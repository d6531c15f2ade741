#include <gtest/gtest.h>

#include <regex>

#include "app/account/banner.hpp"

namespace quillmoth::app {
namespace {

// Background first, then per line 80 pairs of (256-colour foreground, character) and a
// line feed; the reset ends it.
TEST(Banner, Layout) {
  const std::string b = Banner();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b, m, std::regex("^\x1b\\[48;5;([0-9]+)m")));
  EXPECT_LE(std::stoi(m[1]), 255);
  ASSERT_TRUE(b.ends_with("\n\x1b[0m"));
  std::string body = b.substr(m.length(), b.size() - m.length() - 4);

  const std::regex pair("\x1b\\[38;5;([0-9]{1,3})m([^\x1b\n])");
  int lines = 0;
  size_t pos = 0;
  std::string plain;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    std::string line = body.substr(pos, lf - pos);
    int cells = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it) {
      EXPECT_LE(std::stoi((*it)[1]), 255);
      plain += (*it)[2];
      ++cells;
    }
    EXPECT_EQ(cells, kBannerWidth) << "line " << lines;
    EXPECT_EQ(std::regex_replace(line, pair, ""), "") << "line " << lines;  // nothing but pairs
    ++lines;
    pos = lf + 1;
  }
  EXPECT_EQ(lines, kBannerHeight);
  // A picture, not a blank field.
  EXPECT_GT(std::count_if(plain.begin(), plain.end(), [](char c) { return c != ' '; }), 400);
}

}  // namespace
}  // namespace quillmoth::app
