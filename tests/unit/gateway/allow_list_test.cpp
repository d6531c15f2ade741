#include <gtest/gtest.h>

#include "gateway/gateway_client.hpp"

namespace quillmoth::gateway {
namespace {

TEST(ValidateCIDR, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true},
      {"192.168.1.7/24", true},  // host bits may be set
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"10.0.0.0/33", false},
      {"10.0.0.0/08", true},  // leading zeros in the prefix are read as decimal
      {"10.0.0.0/", false},
      {"10.0.0.0/-1", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.1", false},
      {"010.0.0.0/8", false},  // leading zero in an octet
      {"256.0.0.0/8", false},
      {"10.0.0/8", false},
      {"10.0.0.0.0/8", false},
      {"10..0.0/8", false},
      {"a.b.c.d/8", false},
      {" 10.0.0.0/8", false},
      {"/8", false},
      {"2001:db8::/32", true},
      {"::/0", true},
      {"::1/128", true},
      {"::1/129", false},
      {"2001:db8::1/64", true},
      {"1:2:3:4:5:6:7:8/128", true},
      {"1:2:3:4:5:6:7:8:9/128", false},
      {"1:2:3:4:5:6:7/64", false},
      {"1:2:3:4:5:6:7::8/64", false},  // "::" standing for no group
      {"1::2::3/64", false},
      {"12345::/16", false},
      {"::ffff:10.0.0.1/120", true},
      {"::ffff:10.0.0.1/129", false},
      {"1:2:3:4:5:6:1.2.3.4/96", true},
      {"1:2:3:4:5:1.2.3.4/96", false},
      {"fe80::1%eth0/64", false},
      {"2001:DB8::/32", true},
      {"2001:db8:/32", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateCIDR(c.text), c.want) << c.text;
  }
}

TEST(ValidateAllowList, EveryPieceMustBeABlock) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8,192.168.1.0/24", true},
      {"10.0.0.0/8", true},
      {"10.0.0.0/8,2001:db8::/32", true},
      {"10.0.0.0/8, 192.168.1.0/24", false},  // pieces are not trimmed
      {"10.0.0.0/8,", false},
      {",10.0.0.0/8", false},
      {"10.0.0.0/8,,192.168.1.0/24", false},
      {"10.0.0.0/8,10.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateAllowList(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quillmoth::gateway
