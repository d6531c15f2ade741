// Byte-size text, duration text and printf-style formatting.
#include <gtest/gtest.h>

#include "common/byte_size.hpp"
#include "common/duration.hpp"
#include "common/format.hpp"

using namespace quillmoth::common;
using namespace std::chrono_literals;

TEST(ByteSize, Table) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},           {1, "1B"},          {999, "999B"},       {1000, "1KB"},
      {1234, "1.23KB"},    {1235, "1.24KB"},   {12345, "12.3KB"},   {123456, "123KB"},
      {999499, "999KB"},   {999500, "1MB"},    {999999, "1MB"},     {1000000, "1MB"},
      {1500000, "1.5MB"},  {1000000000, "1GB"}, {104857600, "105MB"}, {1073741824, "1.07GB"},
      {1000000000000ULL, "1TB"}, {1000000000000000ULL, "1PB"}, {1000000000000000000ULL, "1XB"},
      {18446744073709551615ULL, "18.4XB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(ByteSize(n), want) << n;
}

TEST(DurationText, Table) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {38125us, "38.125ms"},
      {1ms, "1ms"},
      {1s, "1s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {Duration(1), "1ns"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(DurationParse, AcceptsAndRejects) {
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0}, {"5s", 5000000000}, {"1m30s", 90000000000}, {"250ms", 250000000},
      {"1.5h", 5400000000000}, {"-1.5s", -1500000000}, {"+2us", 2000}, {"3\xC2\xB5s", 3000},
      {"1h2m3s4ms5us6ns", 3723004005006}, {".5s", 500000000}, {"1.s", 1000000000},
  };
  for (auto [text, ns] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->count(), ns) << text;
  }
  for (const char* bad : {"", "5", "five seconds", "1x", "s", "-", "1.5", "3000000h", ".s", "1 s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

TEST(Format, VerbsAndSafety) {
  std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  Error e = Error::New("boom 100%");
  EXPECT_EQ(Sprintf("a %s b %d c %v", "x", 42, true), "a x b 42 c true");
  EXPECT_EQ(Sprintf("%x", bytes), "dead01");
  EXPECT_EQ(Sprintf("%02x:%02x", 10u, 255u), "0a:ff");
  EXPECT_EQ(Sprintf("%s", e), "boom 100%");
  EXPECT_EQ(Sprintf("%d%%", 5), "5%");
  EXPECT_EQ(Sprintf("%s", 30s), "30s");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(BAD)");
}

TEST(Printable, EscapesWhatATerminalWouldObeyAndCutsLongText) {
  using namespace std::literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text: 1-2 [ok]", "plain text: 1-2 [ok]"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\tnl\ncr\r del\x7f nul\0!"sv, "tab\\x09nl\\x0acr\\x0d del\\x7f nul\\x00!"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stays
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},           // C1 control CSI
      {"\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},  // not UTF-8: bad byte, cut sequence, surrogate
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Printable(in), want) << in;
  EXPECT_EQ(Printable(std::string(600, 'a')), std::string(512, 'a') + "...");
  EXPECT_EQ(Printable("abcdef", 3), "abc...");
}

TEST(Format, ErrorfKeepsCause) {
  Error cause = Error::New("inner");
  Error e = Errorf("outer: %w", cause);
  EXPECT_EQ(e.text(), "outer: inner");
  EXPECT_TRUE(e.is(cause));
  EXPECT_EQ(e.cause(), cause);
  Error plain = Errorf("no cause %s", cause);
  EXPECT_FALSE(plain.cause());
}
