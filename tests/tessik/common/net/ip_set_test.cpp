#include "tessik/common/net/ip_set.h"

#include <gtest/gtest.h>

#include <string>

namespace tessik::net {
namespace {

IPSet makeSet(std::initializer_list<std::pair<const char*, std::uint32_t>> prefixes) {
  IPSet s;
  for (auto [text, bits] : prefixes) {
    Address a = ParseAddress(text);
    EXPECT_TRUE(a.IsIP()) << text;
    EXPECT_FALSE(s.AddPrefix(a.IP(), bits)) << text;
  }
  s.Build();
  return s;
}

TEST(IPSet, ContainsMergedPrefixes) {
  IPSet s = makeSet({{"10.0.0.0", 8}, {"10.1.0.0", 16}, {"192.168.7.99", 16}, {"11.0.0.0", 8},
                     {"fe80::", 10}, {"2001:db8::1", 128}, {"255.255.255.255", 32}});
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0", true},     {"10.255.255.255", true}, {"11.200.0.1", true},   {"12.0.0.0", false},
      {"9.255.255.255", false}, {"192.168.0.1", true},  {"192.169.0.1", false}, {"255.255.255.255", true},
      {"fe80::1", true},      {"febf:ffff::", true},    {"fec0::", false},      {"2001:db8::1", true},
      {"2001:db8::2", false}, {"::ffff:10.0.0.1", true}, {"::ffff:12.0.0.1", false},
  };
  for (const auto& c : cases) {
    Address a = ParseAddress(c.ip);
    ASSERT_TRUE(a.IsIP()) << c.ip;
    EXPECT_EQ(s.Contains(a), c.want) << c.ip;
  }
  EXPECT_FALSE(s.Contains(Address::Domain("10.0.0.1.test")));
  EXPECT_EQ(s.Max4(), 32u);
  EXPECT_EQ(s.Max6(), 128u);
}

TEST(IPSet, MappedIPv6FromBytesCountsAsIPv4) {
  IPSet s = makeSet({{"10.0.0.0", 8}});
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_TRUE(s.Contains(Address::IPv6(mapped)));
}

TEST(IPSet, WholeSpaceAndBadInput) {
  IPSet s = makeSet({{"0.0.0.0", 0}, {"::", 0}});
  EXPECT_TRUE(s.Contains(ParseAddress("255.1.2.3")));
  EXPECT_TRUE(s.Contains(ParseAddress("ffff::1")));
  IPSet bad;
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  const std::uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_TRUE(bad.AddPrefix(five, 8));
  EXPECT_TRUE(bad.AddPrefix(four, 33));
  bad.Build();
  EXPECT_TRUE(bad.Empty());
  EXPECT_EQ(bad.Max4(), 255u);
}

}  // namespace
}  // namespace tessik::net
