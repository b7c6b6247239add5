#include "tessik/common/net/address.h"

#include <gtest/gtest.h>

#include "tessik/common/net/destination.h"

namespace tessik::net {
namespace {

struct ParseCase {
  const char* text;
  AddressFamily family;
  const char* string;
};

TEST(AddressTest, ParseAddressTable) {
  const ParseCase cases[] = {
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {" 10.0.0.1 ", AddressFamily::IPv4, "10.0.0.1"},
      {"\t10.0.0.1\n", AddressFamily::IPv4, "10.0.0.1"},
      {"a.test", AddressFamily::Domain, "a.test"},
      {"010.0.0.1", AddressFamily::Domain, "010.0.0.1"},
      {"fe80::1%eth0", AddressFamily::Domain, "fe80::1%eth0"},
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"2001:DB8::0:1", AddressFamily::IPv6, "[2001:db8::1]"},
      {"2001:db8:0:0:1:0:0:1", AddressFamily::IPv6, "[2001:db8::1:0:0:1]"},
      {"1:2:3:4:5:6:7:8", AddressFamily::IPv6, "[1:2:3:4:5:6:7:8]"},
      {"::", AddressFamily::IPv6, "[::]"},
      {"64:ff9b::192.0.2.33", AddressFamily::IPv6, "[64:ff9b::c000:221]"},
      {"256.0.0.1", AddressFamily::Domain, "256.0.0.1"},
      {"1.2.3", AddressFamily::Domain, "1.2.3"},
      {"1:2:3:4:5:6:7:8:9", AddressFamily::Domain, "1:2:3:4:5:6:7:8:9"},
      {"1::2::3", AddressFamily::Domain, "1::2::3"},
      {"12345::1", AddressFamily::Domain, "12345::1"},
      {"Example.COM", AddressFamily::Domain, "Example.COM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Address a = ParseAddress(c.text);
    EXPECT_EQ(a.Family(), c.family);
    EXPECT_EQ(a.String(), c.string);
  }
}

TEST(AddressTest, IPAddressFromBytes) {
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  auto a = IPAddress(mapped);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Address::IPv4({1, 2, 3, 4}));
  const std::uint8_t bad[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IPAddress(bad));
  EXPECT_EQ(LocalHostIPv6().String(), "[::1]");
  EXPECT_EQ(AnyIP().String(), "0.0.0.0");
}

TEST(AddressDeathTest, WrongKindIsAProgrammingError) {
  EXPECT_DEATH((void)LocalHostIP().Domain(), "Calling Domain\\(\\) on an IPv4Address.");
  EXPECT_DEATH((void)LocalHostIPv6().Domain(), "Calling Domain\\(\\) on an IPv6Address.");
  EXPECT_DEATH((void)Address::Domain("x").IP(), "Calling IP\\(\\) on a DomainAddress.");
}

TEST(DestinationTest, TextForms) {
  EXPECT_EQ(TCPDestination(LocalHostIPv6(), 443).String(), "tcp:[::1]:443");
  EXPECT_EQ(UDPDestination(Address::IPv4({8, 8, 8, 8}), 53).NetAddr(), "8.8.8.8:53");
  EXPECT_EQ(Destination{}.String(), "unknown:");
  EXPECT_EQ(UnixDestination(Address::Domain("/tmp/x")).String(), "unix:/tmp/x");
}

TEST(DestinationTest, Parse) {
  auto udp = ParseDestination("udp:8.8.8.8:53");
  ASSERT_TRUE(udp);
  EXPECT_EQ(*udp, UDPDestination(Address::IPv4({8, 8, 8, 8}), 53));

  auto any = ParseDestination(":80");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->network, Network::Unknown);
  EXPECT_EQ(any->address, AnyIP());
  EXPECT_EQ(any->port, 80);

  auto unix = ParseDestination("unix:/tmp/x");
  ASSERT_TRUE(unix);
  EXPECT_EQ(unix->network, Network::UNIX);
  EXPECT_TRUE(unix->address.IsDomain());
  EXPECT_EQ(unix->address.Domain(), "/tmp/x");
  EXPECT_EQ(unix->port, 0);

  auto v6 = ParseDestination("tcp:[::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, TCPDestination(LocalHostIPv6(), 443));

  auto big = ParseDestination("tcp:1.2.3.4:70000");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().String(), "invalid port range: 70000");
  EXPECT_FALSE(ParseDestination("tcp:1.2.3.4"));
}

TEST(PortTest, FromStringAndInt) {
  EXPECT_EQ(*PortFromString("65535"), 65535);
  EXPECT_EQ(*PortFromString("0"), 0);
  for (const char* bad : {"", "-1", "65536", "8o", "123456"}) {
    SCOPED_TRACE(bad);
    auto p = PortFromString(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().String(), std::string("invalid port range: ") + bad);
  }
  EXPECT_EQ(PortFromInt(70000).error().String(), "invalid port range: 70000");
  MemoryPortList list({{80, 80}, {1000, 2000}});
  EXPECT_TRUE(list.Contains(80));
  EXPECT_TRUE(list.Contains(2000));
  EXPECT_FALSE(list.Contains(81));
}

}  // namespace
}  // namespace tessik::net
