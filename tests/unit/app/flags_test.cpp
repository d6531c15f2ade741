// The flag parser: syntax, stopping rules, messages.
#include <gtest/gtest.h>

#include "app/flags.hpp"

using namespace quillmoth::app;

namespace {
struct Parsed {
  bool b = false;
  int64_t n = 0;
  std::string s;
  quillmoth::common::Error err;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet f("tcp", FlagSet::OnError::Continue);
  f.Bool("tls", &p.b, false);
  f.Int("targetport", &p.n, 0);
  f.String("target", &p.s, "127.0.0.1");
  f.SetUsage([] {});
  p.err = f.Parse(args);
  p.rest = f.Args();
  return p;
}
}  // namespace

TEST(FlagSet, Syntax) {
  auto p = parse({"--targetport", "8080", "-tls", "--target=example.org", "word", "--tls=false"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.n, 8080);
  EXPECT_TRUE(p.b);
  EXPECT_EQ(p.s, "example.org");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"word", "--tls=false"}));

  // A truth flag does not take the next argument as its value.
  p = parse({"-tls", "false"});
  EXPECT_TRUE(p.b);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false"}));

  // "--" is consumed and stops; a lone "-" stops and stays.
  p = parse({"--", "-tls"});
  EXPECT_FALSE(p.b);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-tls"}));
  p = parse({"-", "-tls"});
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-", "-tls"}));
}

TEST(FlagSet, Messages) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--max_concurrent", "abc"}, "flag provided but not defined: -max_concurrent"},
      {{"--targetport", "abc"}, "invalid value \"abc\" for flag -targetport: parse error"},
      {{"--targetport", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -targetport: value out of range"},
      {{"--tls=maybe"}, "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"--targetport"}, "flag needs an argument: -targetport"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(parse(args).err.text(), want) << args[0];
  }
}

TEST(ParseIntText, BasesAndUnderscores) {
  const std::pair<const char*, int64_t> good[] = {
      {"8080", 8080}, {"+5", 5}, {"-5", -5}, {"0x1f", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"1_000", 1000}, {"0", 0},
  };
  for (auto [s, want] : good) {
    int64_t v = -99;
    EXPECT_FALSE(ParseIntText(s, v)) << s;
    EXPECT_EQ(v, want) << s;
  }
  for (const char* s : {"", "abc", "08", "1__0", "_1", "1_", "0x", " 1", "1.5"}) {
    int64_t v;
    EXPECT_EQ(ParseIntText(s, v).text(), "parse error") << s;
  }
}
